#pragma once
// The chunk store: the data root, each account's store and chunk index, the account gate,
// chunks read back, and what an account holds.
#include "store/account.h"
#include "store/chunks.h"
#include "store/error.h"
#include "store/gate.h"
#include "store/root.h"
#include "store/totals.h"
