#pragma once
// Error texts of the libraries and the system (OpenSSL, errno, the resolver, our transports) as the user
// reads them: a Portuguese sentence that says what to do.
#include <string>
#include <string_view>

namespace tesk {

// Replaces the first known library clause of `text` ("open /x.wav: Read-only file system", "tls: certificate
// verify failed: self-signed certificate", "listen udp 0.0.0.0:5070: address already in use") with a
// Portuguese sentence, keeping the Portuguese words in front of it and the file or port it named. A text
// with no known clause comes back unchanged: it is shown after its caller's Portuguese lead-in.
std::string userErrorText(std::string_view text);

}  // namespace tesk
