#pragma once
// The chunk store: the data root, each account's store and chunk index, the account gate,
// chunks read back, the pack writer, runs, the account's key, pack deletion and compaction, and what an
// account holds.
#include "store/account.h"
#include "store/chunks.h"
#include "store/error.h"
#include "store/gate.h"
#include "store/keys.h"
#include "store/orderings.h"
#include "store/pack_writer.h"
#include "store/packs.h"
#include "store/root.h"
#include "store/runs.h"
#include "store/totals.h"
