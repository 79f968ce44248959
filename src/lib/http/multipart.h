// A streaming multipart/form-data (and multipart/*) reader.
//
// NextPart returns each part in turn with its header fields; the part's
// body is read from the part itself and never buffered whole. A part is
// valid until the next call of NextPart. Used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "lib/http/headers.h"

namespace tavmo::http {

inline const base::Sentinel kErrNoMultipartBoundary{"http: no multipart boundary param in Content-Type"};
inline const base::Sentinel kErrNotMultipart{"http: request Content-Type isn't multipart/form-data"};

class MultipartReader;

class Part : public base::Reader {
 public:
  Headers header;
  // The "name" and "filename" parameters of Content-Disposition.
  std::string FormName() const;
  std::string FileName() const;
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  friend class MultipartReader;
  MultipartReader* mr_ = nullptr;
};

class MultipartReader {
 public:
  MultipartReader(base::Reader& src, std::string boundary);
  ~MultipartReader();
  // The next part, or nullptr at the end.
  base::Result<Part*> NextPart();

  struct Impl;

 private:
  friend class Part;
  std::unique_ptr<Impl> impl_;
  Part part_;
};

// Parses a media type ("text/html; charset=UTF-8"): lower-cased type and
// parameters (names lower-cased); an error for a malformed value.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  std::string Param(std::string_view name) const;
};
base::Result<MediaType> ParseMediaType(std::string_view v);

// The boundary of a multipart Content-Type, or an error.
base::Result<std::string> MultipartBoundary(std::string_view content_type);

}  // namespace tavmo::http
