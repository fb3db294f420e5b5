#include "serve/state.h"
