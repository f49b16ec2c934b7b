// Placeholder inline parse: the whole text as one text run.
#include "markdown/tree.h"

void parseInlines(std::string_view text, Conversion&, std::vector<Inline>& out) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return;
  Inline run;
  run.text = std::string(text);
  out.push_back(std::move(run));
}
