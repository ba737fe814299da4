// Where an upload session may send the app's key: only to the chunk or completion address of
// this very session, on the app's control origin or the gateway's.
#pragma once

#include <string_view>

#include "platform/result.h"
#include "platform/url.h"
#include "store/app_store.h"

namespace keplux {

enum class UploadUrlKind { kChunk, kCompletion };

// Parses `text` and accepts it only in one of the session URL forms for `upload_id`, with no
// credentials, query (not even an empty one) or fragment.
Result<Url> check_upload_url(std::string_view text, const StoredApp& app,
                             std::string_view upload_id, UploadUrlKind kind);

}  // namespace keplux
