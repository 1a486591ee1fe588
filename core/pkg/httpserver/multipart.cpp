#include "core/pkg/httpserver/multipart.h"

#include <algorithm>

namespace zorian::http {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The last component of a client's file name, never a path.
std::string BaseName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  if (name == "." || name == "..") return "";
  return std::string(name);
}

}  // namespace

std::string MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return "";
}

Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType media;
  size_t semi = value.find(';');
  media.type = Lower(TrimSpace(value.substr(0, semi)));
  if (media.type.empty()) return fail("mime: no media type");
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    size_t eq = value.find('=');
    if (eq == std::string_view::npos) {
      if (TrimSpace(value).empty()) break;
      return fail("mime: invalid media parameter");
    }
    std::string key = Lower(TrimSpace(value.substr(0, eq)));
    value.remove_prefix(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    std::string param;
    if (!value.empty() && value.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
          param.push_back(value[++i]);
        } else if (value[i] == '"') {
          closed = true;
          break;
        } else {
          param.push_back(value[i]);
        }
      }
      if (!closed) return fail("mime: invalid media parameter");
      value.remove_prefix(i + 1);
      semi = value.find(';');
      if (!TrimSpace(value.substr(0, semi)).empty()) return fail("mime: invalid media parameter");
    } else {
      semi = value.find(';');
      param = std::string(TrimSpace(value.substr(0, semi)));
    }
    if (key.empty()) return fail("mime: invalid media parameter");
    media.params.emplace_back(std::move(key), std::move(param));
  }
  return media;
}

Result<std::vector<MultipartPart>> ParseMultipart(std::string_view contentType, std::string_view body,
                                                  MultipartLimits limits) {
  auto media = ParseMediaType(contentType);
  if (!media || (media->type != "multipart/form-data" && media->type != "multipart/mixed"))
    return fail("request Content-Type isn't multipart/form-data");
  std::string boundary = media->Param("boundary");
  if (boundary.empty()) return fail("no multipart boundary param in Content-Type");

  const std::string dash = "--" + boundary;
  const std::string delimiter = "\r\n" + dash;
  std::vector<MultipartPart> parts;

  // The first delimiter may be at the very start (no preamble).
  size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    pos = body.find(delimiter);
    if (pos == std::string_view::npos) return fail("multipart: NextPart: EOF");
    pos += delimiter.size();
  }

  while (true) {
    std::string_view rest = body.substr(pos);
    if (rest.substr(0, 2) == "--") return parts;  // closing delimiter
    // Transport padding, then the line break.
    size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos || !TrimSpace(rest.substr(0, eol)).empty())
      return fail("multipart: NextPart: malformed delimiter");
    pos += eol + 2;
    rest = body.substr(pos);

    size_t headerEnd = rest.find("\r\n\r\n");
    size_t headerLen;
    if (rest.substr(0, 2) == "\r\n") {
      headerEnd = 0;
      headerLen = 2;
    } else {
      if (headerEnd == std::string_view::npos) return fail("multipart: NextPart: EOF");
      headerLen = headerEnd + 4;
    }
    if (headerEnd > limits.maxHeaderBytes) return fail("multipart: message too large");
    if (parts.size() >= limits.maxParts) return fail("multipart: too many parts");

    MultipartPart part;
    std::string_view block = rest.substr(0, headerEnd);
    while (!block.empty()) {
      size_t lineEnd = block.find("\r\n");
      std::string_view line = block.substr(0, lineEnd);
      block = lineEnd == std::string_view::npos ? std::string_view() : block.substr(lineEnd + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return fail("multipart: NextPart: malformed MIME header line");
      part.headers.Add(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
    }
    if (auto disposition = part.headers.Get("Content-Disposition")) {
      auto parsed = ParseMediaType(*disposition);
      if (parsed && parsed->type == "form-data") {
        part.name = parsed->Param("name");
        part.fileName = BaseName(parsed->Param("filename"));
      }
    }
    part.contentType = part.headers.Value("Content-Type");

    pos += headerLen;
    size_t end = body.find(delimiter, pos);
    if (end == std::string_view::npos) return fail("multipart: NextPart: EOF");
    part.data = body.substr(pos, end - pos);
    parts.push_back(std::move(part));
    pos = end + delimiter.size();
  }
}

const MultipartPart* FindPart(const std::vector<MultipartPart>& parts, std::string_view name) {
  auto it = std::find_if(parts.begin(), parts.end(), [&](const MultipartPart& p) { return p.name == name; });
  return it == parts.end() ? nullptr : &*it;
}

}  // namespace zorian::http
