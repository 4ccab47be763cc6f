// The fixed list of statistics panels, their display metadata and the order
// in which they are given up when the rings outgrow the memory ceiling.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::webstats {

using PanelID = std::string;
using SortKey = std::string;
using SortOrder = std::string;
using ChartType = std::string;

struct Panel {
  PanelID ID;
  std::string Title;
  std::string Description;
  std::string KeyLabel;
  std::vector<std::string> Columns;
  std::vector<SortKey> Sortable;
  webstats::ChartType ChartType;
  bool Implemented = false;
  bool Sheddable = false;
  int ShedOrder = 0;  // higher is shed earlier; never serialised
};

// The 404 responses per virtual host. Kept in every bucket to fill the
// not_found column of "vhosts", but never listed, announced or queryable.
inline constexpr std::string_view kVHostNotFoundPanel = "__vhost_not_found";

// The whole catalog in its fixed order (20 panels, "overall" first).
const std::vector<Panel>& Catalog();

// The entry whose ID equals id byte for byte.
std::optional<Panel> PanelByID(std::string_view id);
// Index of id in Catalog(), or -1; cheaper than PanelByID for hot paths.
int PanelIndex(std::string_view id);

std::vector<PanelID> ImplementedPanels();
// Sheddable panels, the first to shed first.
std::vector<PanelID> SheddablePanels();

// Trimmed, lower-cased; anything unknown (including "") is "hits".
SortKey ParseSortKey(std::string_view text);
// Trimmed, lower-cased; "asc" stays, anything else is "desc".
SortOrder ParseSortOrder(std::string_view text);

}  // namespace nv::webstats
