// The client API as the serve run is handed it: the routes of store.listen, the explanation
// of the body limit's 413 and the description files written at the start of service.

#include <system_error>

#include "api/api.h"
#include "platform/files.h"
#include "serve/tasks.h"

namespace ostrel::api {

namespace {

class ClientApiPiece final : public serve::ClientApi {
public:
    http::Handler router(std::shared_ptr<ServeState> state) override { return api_router(std::move(state)); }
    http::Layer body_limit_answer() override { return http::Layer(api::body_limit_answer); }
    http::Handler away_router(std::uint64_t away_since, std::uint32_t newer_format) override {
        return api::away_router(away_since, newer_format);
    }

    // The description files of every account that has a folder.
    void begin_service(const ServeState& state) override {
        for (const auto& a : state.accounts->all_accounts()) {
            if (platform::is_folder(state.root / "accounts" / a.folder).value_or(false))
                describe_account(state, a.folder);
        }
    }
};

}  // namespace

std::shared_ptr<serve::ClientApi> client_api_piece() { return std::make_shared<ClientApiPiece>(); }

}  // namespace ostrel::api
