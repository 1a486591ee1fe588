#pragma once
// The read-only files built into the display agent, addressed by absolute
// paths: the text font under /fonts/ ("/fonts/DejaVuSans-Bold.ttf") and the
// panel's pictures under /images/ ("/images/zoTreeNeg.png", "zoTreeMono.png",
// "zoEmpty.png", "zoFilled.png"; 128x64 grey PNG files).

#include <string_view>

#include "core/pkg/errors/error.h"

namespace zorian::display::assets {

inline constexpr std::string_view kFontsPath = "/fonts";
inline constexpr std::string_view kImagesPath = "/images";

// The file's contents (static storage), or "open <path>: file does not exist".
Result<std::string_view> ReadFile(std::string_view path);
bool Exists(std::string_view path);

}  // namespace zorian::display::assets
