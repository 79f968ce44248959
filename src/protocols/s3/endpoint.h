// Where S3 clients reach this server: under "/s3" of the public address,
// or on a host of its own (the configured S3 domain) and its subdomains,
// one per bucket. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tavmo::s3 {

// The S3 endpoint: the public URL (trailing "/" dropped) and "/s3" when
// domain is blank; the domain itself when it holds a scheme; else the
// domain under the public URL's scheme ("http://" for an http public URL,
// "https://" otherwise).
std::string EndpointURL(std::string_view public_url, std::string_view domain);

// Whether host (its port ignored, any letter case) is the S3 domain or a
// subdomain of it; never for an empty domain.
bool HostMatches(std::string_view domain, std::string_view host);

// The bucket a virtual-host request names: the first label of host when
// host (without its port) is that label, ".", and the domain exactly as
// configured, the label holding no "."; else "".
std::string VirtualHostBucket(std::string_view domain, std::string_view host);

}  // namespace tavmo::s3
