#pragma once
// Notifications: the events and their holds, the process-wide notifier with its worker and
// recent list, and the book of held repeats.
#include "notify/book.h"
#include "notify/events.h"
#include "notify/notifier.h"
