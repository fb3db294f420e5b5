#pragma once
// Who may sign in: the credentials file (accounts.json), its reading and checks, the handle
// that keeps it loaded, sign-in, plans, the one editor of the file and its listing.
#include "accounts/edit.h"
#include "accounts/file.h"
#include "accounts/folder.h"
#include "accounts/handle.h"
#include "accounts/listing.h"
#include "accounts/plans.h"
#include "accounts/signin.h"
