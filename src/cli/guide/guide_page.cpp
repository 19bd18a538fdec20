#include "cli/guide/guide_page.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

extern "C" {
#include <mkdio.h>
}

#include "schemas/bindata.hpp"

namespace zarn::cli {

namespace {

// A leading "%" line would otherwise become a title block and ">%class%" a styled division:
// both would swallow text of the guide.
constexpr mkd_flag_t RENDER_FLAGS = MKD_TOC | MKD_IDANCHOR | MKD_EXTRA_FOOTNOTE | MKD_DLEXTRA | MKD_FENCEDCODE |
                                    MKD_AUTOLINK | MKD_SAFELINK | MKD_NOHEADER | MKD_NODIVQUOTE | MKD_NOSUPERSCRIPT;

// The renderer keeps some process-wide tables; one render at a time.
std::mutex& renderMutex() {
  static std::mutex m;
  return m;
}

struct DocumentDeleter {
  void operator()(MMIOT* doc) const { mkd_cleanup(doc); }
};
using Document = std::unique_ptr<MMIOT, DocumentDeleter>;

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// The renderer writes a few empty elements without the blank that XHTML readers expect.
void closeEmptyElements(std::string& html) {
  replaceAll(html, "<br/>", "<br />");
  replaceAll(html, "<hr/>", "<hr />");
}

// The stylesheet comes from the network; without it tables and code must still read well.
constexpr std::string_view GUIDE_FALLBACK_STYLE =
    "  <style type=\"text/css\">\n"
    "    body { max-width: 72em; margin: 0 auto; padding: 1em 2em; line-height: 1.45; }\n"
    "    table { border-collapse: collapse; margin: 0.5em 0 1em; }\n"
    "    th, td { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; vertical-align: top; }\n"
    "    pre { background: #f6f6f6; border: 1px solid #ddd; padding: 0.6em; overflow-x: auto; }\n"
    "    dt { font-weight: bold; margin-top: 0.4em; }\n"
    "    #toc { border-bottom: 1px solid #ddd; margin-bottom: 1.5em; }\n"
    "    .footnotes { font-size: 90%; }\n"
    "  </style>\n";

}  // namespace

util::Result<std::string> RenderGuidePage(std::string_view markdown) {
  std::string body;
  std::string toc;
  {
    std::lock_guard<std::mutex> lock(renderMutex());
    Document doc(mkd_string(markdown.data(), static_cast<int>(markdown.size()), RENDER_FLAGS));
    if (!doc) return util::Error::New("Cannot read the guide text");
    if (!mkd_compile(doc.get(), RENDER_FLAGS)) return util::Error::New("Cannot render the guide");
    char* html = nullptr;
    int size = mkd_document(doc.get(), &html);
    if (size < 0) return util::Error::New("Cannot render the guide");
    if (size > 0 && html) body.assign(html, static_cast<size_t>(size));  // owned by doc
    char* contents = nullptr;
    int tocSize = mkd_toc(doc.get(), &contents);
    // The table of contents is a fresh allocation for the caller.
    std::unique_ptr<char, decltype(&std::free)> owned(contents, &std::free);
    if (tocSize > 0 && contents) toc.assign(contents, static_cast<size_t>(tocSize));
  }
  closeEmptyElements(body);
  closeEmptyElements(toc);

  std::string page;
  page.reserve(body.size() + toc.size() + 1024);
  page +=
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n";
  page += "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n";
  page += "<head>\n";
  page += "  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\n";
  page += "  <title>";
  page += GUIDE_TITLE;
  page += "</title>\n";
  page += "  <link rel=\"stylesheet\" type=\"text/css\" href=\"";
  page += GUIDE_STYLESHEET;
  page += "\" />\n";
  page += GUIDE_FALLBACK_STYLE;
  page += "</head>\n";
  page += "<body>\n<div class=\"container\">\n";
  if (!toc.empty()) {
    page += "<div id=\"toc\">\n";
    page += toc;
    if (toc.back() != '\n') page += '\n';
    page += "</div>\n\n";
  }
  page += body;
  if (!body.empty() && body.back() != '\n') page += '\n';
  page += "</div>\n</body>\n</html>\n";
  return page;
}

util::Result<std::string> EmbeddedGuide() { return schemas::Asset(std::string(GUIDE_ASSET)); }

}  // namespace zarn::cli
