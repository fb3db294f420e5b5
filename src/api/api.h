#pragma once
// The client API under /v1: the router with its layers, the refusals, the guards, the request
// bodies and the answer records.
#include "api/answers.h"
#include "api/bodies.h"
#include "api/error.h"
#include "api/guards.h"
#include "api/outcomes.h"
#include "api/router.h"
