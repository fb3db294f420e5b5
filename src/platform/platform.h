#pragma once
// The one seam to the operating system. Everything else goes through these functions.
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/share.h"
#include "platform/space.h"
