// Text laid out in aligned columns for the operator's commands; East Asian
// wide characters count two columns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cmd {

// Terminal columns of a UTF-8 text.
size_t Columns(std::string_view s);

class TextTable {
 public:
  explicit TextTable(std::vector<std::string> head) { rows_.push_back(std::move(head)); }
  void Row(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  // Appends the rows to `out`, each line after `indent`, columns two spaces apart.
  void Print(std::string& out, std::string_view indent) const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace cmd
