// Where S3 clients reach this server: under "/s3" of the public address,
// or on a host of its own (the configured S3 domain). Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tavmo::s3 {

// The S3 endpoint: the public URL (trailing "/" dropped) and "/s3" when
// domain is blank; the domain itself when it holds a scheme; else the
// domain under the public URL's scheme ("http://" for an http public URL,
// "https://" otherwise).
std::string EndpointURL(std::string_view public_url, std::string_view domain);

}  // namespace tavmo::s3
