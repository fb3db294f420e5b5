// The account page's Letters section, and sending letters by hand.

#include "admin/accounts.h"

namespace ostrel::admin {

std::string render_account_letters(AdminState&, const serve::ServeState&, const report::AccountOverview&) {
    return {};
}

}  // namespace ostrel::admin
