#pragma once
// Settings: the settings file and its checks, the settings in effect with each value's
// origin, the default file of "config init", and edits of the file that keep its layout.
#include "config/default_file.h"
#include "config/edit_file.h"
#include "config/effective.h"
#include "config/notify_choices.h"
#include "config/settings_file.h"
#include "config/toml_edit.h"
