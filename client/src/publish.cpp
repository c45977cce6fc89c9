/*
 * Sends a session's validation metrics through the "validate.session.metrics" RPC, retrying via
 * rpc_with_retry.
 */
#include "velmora/client/publish.hpp"

#include "velmora/client/api_params.hpp"
#include "velmora/client/call.hpp"

namespace velmora::client {

std::expected<void, ClientError> set_metrics(const Client& client, const ValidationSession& session,
                                             ParameterMap metrics) {
    ValidationMetricsParams params;
    params.validate_session_id = session.id;
    params.metrics = std::move(metrics);
    auto reply = rpc_with_retry<std::string, ValidationMetricsParams>(
        client, *client.api_http(), "validate.session.metrics", std::move(params));
    // The reply is read as a string and discarded; only a failure reaches the caller.
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

}  // namespace velmora::client
