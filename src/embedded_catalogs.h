#pragma once
// The compiled message catalogs (.mo, as msgfmt writes them) the build
// carries inside the image: the Windows programs and the library speak from
// them (catalog_lookup.h). cmake/embed_catalogs.cmake writes their
// definitions from po/<language>.po.

#include <cstddef>

struct EmbeddedCatalog {
  const char* language;  // ISO 639 name: "de"
  const unsigned char* data;
  std::size_t size;
};

extern const EmbeddedCatalog kEmbeddedCatalogs[];
extern const std::size_t kEmbeddedCatalogCount;
