#include "cloud/cloud_service.h"

#include <utility>

#include "base/diagnostics.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "config/service_hosts.h"

namespace tavro::cloud {

std::string_view to_string(CloudMode mode) {
    return mode == CloudMode::Cloud ? "cloud" : "none";
}

Result<CloudMode> cloud_mode_from_json(std::string_view json_text) {
    const std::string decoded = TAVRO_TRY(json::from_text<std::string>(json_text));
    if (decoded == "cloud") return CloudMode::Cloud;
    if (decoded == "none") return CloudMode::None;
    return fail("unknown variant " + json::quote_for_message(decoded) +
                ", expected `none` or `cloud`");
}

std::string cloud_mode_to_json(CloudMode mode) {
    return json::to_json_string_literal(to_string(mode));
}

Awaitable<CloudMode> CloudService::current_mode() {
    bool cloud = false;
    {
        AsyncRwGuard guard = co_await mode_lock_.read();
        cloud = cloud_;
    }
    co_return cloud ? CloudMode::Cloud : CloudMode::None;
}

Awaitable<std::shared_ptr<const AppService>> CloudService::current_client() {
    std::shared_ptr<const AppService> client;
    {
        AsyncRwGuard guard = co_await client_lock_.read();
        client = client_;
    }
    co_return client;
}

Awaitable<CloudService::ClientForWs> CloudService::current_client_for_ws() {
    ClientForWs seen;
    {
        AsyncRwGuard guard = co_await client_lock_.read();
        seen.client = client_;
        seen.ws_stops = ws_bridge_.stops();
    }
    co_return seen;
}

Awaitable<bool> CloudService::replace_client_if_current(std::shared_ptr<const AppService> expected,
                                                        std::shared_ptr<const AppService> fresh) {
    std::shared_ptr<const AppService> replaced;
    {
        AsyncRwGuard guard = co_await client_lock_.write();
        // No socket opened with the cookies of the client the caller read outlives this call, also
        // when another command's client took its place in between (which leaves it running else:
        // a start that read it counted the caller's earlier stop already).
        ws_bridge_.stop();
        if (client_ != expected) co_return false;
        replaced = std::exchange(client_, std::move(fresh));
    }
    // The replaced client ends with its last holder, outside the lock.
    co_return true;
}

Awaitable<Status> configure_cloud_mode(CloudService& service, CloudMode mode,
                                       std::optional<std::string> api_url) {
    // One whole configuration at a time, so that the pair of writes of one is never interleaved
    // with another's.
    AsyncMutexGuard configuring = co_await service.configuring_.lock();
    if (mode == CloudMode::Cloud) {
        // 1. The origin text.
        const std::string requested =
            api_url ? std::move(*api_url) : std::string(config::kApiOrigin);
        // 2-3. Accept the origin and build the client, no lock held.
        auto accepted = AppService::accept_origin(requested);
        if (!accepted) co_return fail(std::move(accepted).error());
        auto built = build_cloud_http_client(accepted->href(), service.tweak_);
        if (!built) co_return fail(std::move(built).error());
        // 4. Install the client; the previous one lives on with its holders.
        {
            AsyncRwGuard guard = co_await service.client_lock_.write();
            service.client_ = std::move(*built);
        }
        // 5. Then the flag.
        {
            AsyncRwGuard guard = co_await service.mode_lock_.write();
            service.cloud_ = true;
        }
        co_return Status();
    }
    // 1.
    service.ws_bridge_.stop();
    // 2. The flag first, so that no reader sees it true without a client.
    {
        AsyncRwGuard guard = co_await service.mode_lock_.write();
        service.cloud_ = false;
    }
    // 3. Then the client, and whatever a start made of it meanwhile.
    {
        AsyncRwGuard guard = co_await service.client_lock_.write();
        service.client_.reset();
        service.ws_bridge_.stop();
    }
    co_return Status();
}

void startup_cloud_init(AsyncRuntime& runtime, CloudService& service,
                        std::optional<std::string> api_url) {
    Status configured =
        runtime.block_on(configure_cloud_mode(service, CloudMode::Cloud, std::move(api_url)));
    if (!configured)
        print_diagnostic(DiagTag::Startup, "cloud mode init failed: " + configured.error());
}

}  // namespace tavro::cloud
