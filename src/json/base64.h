// Byte strings inside JSON text: standard Base64 (padded), the form in which
// the protocol carries file contents and the state file carries ring bytes.
#pragma once

#include <string>
#include <string_view>

namespace dudave::json {

std::string encodeBase64(std::string_view bin);
// Padding required; line breaks anywhere are skipped. False on anything
// else that is not standard Base64.
bool decodeBase64(std::string_view text, std::string& out);

}  // namespace dudave::json
