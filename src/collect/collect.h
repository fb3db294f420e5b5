#pragma once
// Collection: retention, the plan, the sweep and the compaction with their outputs, removal
// of archives, computers and account folders by hand, and the chores' notes.

#include "collect/chores.h"
#include "collect/command.h"
#include "collect/outputs.h"
#include "collect/plan.h"
#include "collect/removal.h"
#include "collect/retention.h"
#include "collect/sweep.h"
