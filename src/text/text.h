#pragma once
#include "text/quote.h"
#include "text/size_words.h"
