#pragma once
// The reference guide as one complete XHTML page, rendered from Markdown.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarn::cli {

inline constexpr std::string_view GUIDE_TITLE = "ZarnCtl Reference Guide";
inline constexpr std::string_view GUIDE_STYLESHEET =
    "https://maxcdn.bootstrapcdn.com/bootstrap/3.3.6/css/bootstrap.min.css";
// The name of the embedded guide in the asset table.
inline constexpr std::string_view GUIDE_ASSET = "README.md";

// Renders markdown into a whole XHTML page: doctype, head (title, utf-8, stylesheet), a table of
// contents of the headings, then the body with tables, fenced code, definition lists, footnotes
// with return links and smart punctuation. The text is taken as it is: "%" and a leading "%"
// line stay literal. Safe to call from several threads. Fails only when the renderer does.
util::Result<std::string> RenderGuidePage(std::string_view markdown);

// The embedded guide's Markdown (errors of schemas::Asset unchanged).
util::Result<std::string> EmbeddedGuide();

}  // namespace zarn::cli
