#pragma once
// Mail and letters, and the daily figures, as the serve run is handed them. They live here
// because the store's letter, the hourly look and the daily history are made of the
// dashboard's figures.

#include <filesystem>
#include <memory>
#include <utility>

#include "activity/activity.h"
#include "letters/letters.h"
#include "report/overview.h"
#include "summary/summary.h"

namespace ostrel::serve {
struct ServeState;
class Piece;
}  // namespace ostrel::serve

namespace ostrel::dashboard {

// The dashboard's figures and its attention list as the store's letter reads them.
[[nodiscard]] std::pair<summary::StoreFigures, summary::StoreNeeds> letter_store_parts(
    const report::StoreOverview& overview, Activity* activity, const std::filesystem::path& root, bool plain_http);

// The serving store as the letters see it, with the dashboard's side of them. The store's
// letter never carries the note on serving without TLS, however it serves.
[[nodiscard]] letters::LetterStore letters_store(const serve::ServeState& state, const std::filesystem::path& root);
// The dashboard's side of the letters for a command, which has no running store.
[[nodiscard]] std::shared_ptr<const letters::StoreSide> command_letters_side();

// Mail and letters: the notification worker when a mail server is set up and the default
// wording, at the start of service; the letters run every minute; every hour the hourly
// chores in one job: the hourly look, the letters to owners of computers gone quiet, then the
// looks at updates under way and at computers turned away.
[[nodiscard]] std::shared_ptr<serve::Piece> mail_and_letters_piece();

// The chores of the running store: today's row of the daily history, every hour.
[[nodiscard]] std::shared_ptr<serve::Piece> chores_piece();

}  // namespace ostrel::dashboard
