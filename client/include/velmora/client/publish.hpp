#pragma once

#include <expected>

#include "velmora/client/api_parameter.hpp"
#include "velmora/client/api_records.hpp"
#include "velmora/client/client.hpp"
#include "velmora/client/error.hpp"

namespace velmora::client {

/// Publishes a validation session's metrics ("validate.session.metrics" with the session's id and
/// the metrics object, no training session id). The reply's result must be a JSON string (else
/// `JsonError`); it is dropped.
std::expected<void, ClientError> set_metrics(const Client& client, const ValidationSession& session,
                                             ParameterMap metrics);

}  // namespace velmora::client
