#pragma once
// The demo field: a layered rock column that the wells of one project share, and the
// curves a logging run records through it at one well.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace demo {

enum class Lithology { Shale, Siltstone, Sandstone, Limestone, Dolomite, Anhydrite, Coal };

struct Layer {
  Lithology lithology = Lithology::Shale;
  double thickness = 0;      // m at the field's centre
  double slope_east = 0;     // relative change of the thickness per km
  double slope_north = 0;
  double porosity = 0;       // of the clean rock
  double shale_volume = 0;   // mean over the layer
  double shale_trend = 0;    // shale volume at the top minus at the base
  double shale_gamma = 0;    // API of the layer's clay
  double water_resistivity = 0;  // ohm.m at 25 °C
  bool reservoir = false;    // sealed: holds gas and oil above the contacts
};

struct Field {
  std::vector<Layer> layers;  // top to bottom
  double datum_depth = 0;     // m, top of the column at the centre, before the dome
  double dome_height = 0;     // m
  double dome_radius = 0;     // km
  double dip_east = 0;        // m per km
  double dip_north = 0;
  double gas_oil_contact = 0;    // m
  double oil_water_contact = 0;  // m
};

Field make_field(std::uint64_t seed);

inline constexpr double kDepthStep = 0.125;  // m

struct WellSite {
  double east_km = 0;
  double north_km = 0;
  double top_depth = 0;  // m, a multiple of kDepthStep
  std::size_t samples = 0;
  double bit_size = 8.5;  // in
  std::uint64_t seed = 0;
};

struct Curve {
  std::string mnemonic;
  std::string unit;
  std::string description;
  int decimals = 0;
  std::vector<double> samples;  // NaN where the tool recorded nothing
};

struct WellLogs {
  std::vector<double> depth;
  std::vector<Curve> curves;  // GR, RHOB, NPHI, DT, RT, SP, CALI, PE
};

// Gamma ray follows the shale volume; density, neutron, sonic and photoelectric factor follow
// porosity, lithology and the fluid seen by the tools; resistivity follows the water
// saturation (Archie) and the shale; SP follows shale and water salinity; the caliper shows
// washouts in shale and coal, and the density and PE degrade there. Each tool smooths over
// its own vertical resolution and adds its own noise; some stretches go unrecorded.
WellLogs log_well(const Field& field, const WellSite& site);

}  // namespace demo
