/*
 * Builds a synthetic layered field and computes the logs that tools would record in a well through
 * it. make_field draws one stack of layers per field; log_well places that stack at a site with
 * layers_at, asks rock_at for the properties at each depth, then smooths them, adds measurement
 * noise and blanks unlogged stretches. That order matters, because missing values are NaN and
 * would spread through the smoothing. Results follow from the field and site seeds, so adding or
 * reordering random draws changes the data for a given seed.
 */
#include "demo/geology.h"

#include "demo/random.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace demo {
namespace {

// Package weights and kMedianThickness are indexed by the numeric value of Lithology, so this
// count, both tables and the enum must change together.
constexpr int kLithologies = 7;

double clamp(double value, double low, double high) { return std::min(std::max(value, low), high); }

// One stretch of the column with its own mix of rocks.
struct Package {
  double thickness;
  double weights[kLithologies];  // in the order of Lithology
  double water_resistivity;      // formation water grows saltier with depth
  bool reservoir;
};

const Package kPackages[] = {
    {380, {0.74, 0.17, 0.09, 0, 0, 0, 0}, 0.30, false},        // marine shale with sand stringers
    {340, {0.36, 0.18, 0.30, 0, 0, 0, 0.16}, 0.16, false},     // delta plain: channels and coal
    {240, {0.28, 0.10, 0.62, 0, 0, 0, 0}, 0.08, true},         // stacked shoreface sands
    {420, {0.22, 0, 0, 0.42, 0.26, 0.10, 0}, 0.05, false},     // carbonate platform
    {1800, {0.80, 0.12, 0, 0.08, 0, 0, 0}, 0.04, false},       // basin shale
};

const double kMedianThickness[kLithologies] = {14, 4, 9, 10, 8, 3, 0.8};

Lithology pick_lithology(const Package& package, Random& random) {
  // The draw is scaled by the sum, so weights need not add up to 1. In the first package a draw of
  // 0.80 leaves 0.06 after 0.74 and turns negative after 0.17, which picks index 1. A weight of
  // zero is never picked, as subtracting it cannot make the draw negative.
  double total = 0;
  for (double weight : package.weights) total += weight;
  double draw = random.uniform() * total;
  for (int i = 0; i < kLithologies; ++i) {
    draw -= package.weights[i];
    if (draw < 0) return static_cast<Lithology>(i);
  }
  // Reached only if rounding leaves the draw at zero or above after the last weight.
  return Lithology::Shale;
}

Layer make_layer(Lithology lithology, double depth, const Package& package, Random& random) {
  Layer layer;
  layer.lithology = lithology;
  layer.thickness = random.lognormal(kMedianThickness[static_cast<int>(lithology)], 0.5);
  // The lower limits also keep thickness above zero, which make_field's loop needs to move down.
  layer.thickness = lithology == Lithology::Coal ? clamp(layer.thickness, 0.25, 2.0) : std::max(layer.thickness, 0.8);
  // Channel sands come and go between wells; muds blanket the field.
  const double lateral = lithology == Lithology::Sandstone ? 0.3 : 0.03;
  // Slopes are relative thickness change per km. A sandstone slope of 0.3 makes the layer 60 %
  // thicker 2 km east, while 0.03 changes a shale by 6 %.
  layer.slope_east = lateral * random.normal();
  layer.slope_north = lateral * random.normal();
  layer.shale_gamma = random.uniform(95, 150);
  layer.water_resistivity = package.water_resistivity * random.uniform(0.8, 1.25);
  // Porosity falls with depth in the clastic rocks: a sandstone at 1500 m centres on 0.33 - 0.0975
  // = 0.2325. Shale, anhydrite and coal set none and keep Layer's default.
  const double km = depth / 1000;
  switch (lithology) {
    case Lithology::Shale:
      layer.shale_volume = random.uniform(0.72, 0.9);
      break;
    case Lithology::Siltstone:
      layer.shale_volume = random.uniform(0.38, 0.55);
      layer.porosity = clamp(0.14 - 0.03 * km + random.uniform(-0.02, 0.02), 0.03, 0.2);
      break;
    case Lithology::Sandstone:
      layer.shale_volume = random.uniform(0.04, 0.2);
      // A positive trend makes the sand shalier towards its top, a negative one towards its base;
      // see the use of up in rock_at.
      layer.shale_trend = random.uniform(-0.35, 0.35);
      layer.porosity = clamp(0.33 - 0.065 * km + random.uniform(-0.04, 0.04), 0.05, 0.36);
      break;
    case Lithology::Limestone:
      layer.shale_volume = random.uniform(0.02, 0.12);
      layer.porosity = random.uniform(0.02, 0.16);
      break;
    case Lithology::Dolomite:
      layer.shale_volume = random.uniform(0.02, 0.1);
      layer.porosity = random.uniform(0.04, 0.2);
      break;
    case Lithology::Anhydrite:
      layer.shale_volume = 0.01;
      break;
    case Lithology::Coal:
      layer.shale_volume = 0.08;
      break;
  }
  // Only these layers can hold oil or gas; other rocks above the contact stay full of water.
  layer.reservoir = package.reservoir && lithology == Lithology::Sandstone;
  return layer;
}

// Grain properties; the clay of shaly rocks comes in through the shale terms.
struct Matrix {
  double density;   // g/cm3
  double neutron;   // limestone units
  double slowness;  // us/ft
  double pe;        // b/e
  double gamma;     // API
};

Matrix matrix_of(Lithology lithology) {
  switch (lithology) {
    case Lithology::Limestone: return {2.71, 0.0, 47.6, 5.08, 12};
    case Lithology::Dolomite: return {2.87, 0.02, 43.5, 3.14, 14};
    case Lithology::Anhydrite: return {2.98, -0.01, 50.0, 5.05, 8};
    // Serves shale, siltstone and sandstone. Coal does not get here, since rock_at handles it in a
    // branch of its own.
    default: return {2.65, -0.03, 55.5, 1.81, 22};  // quartz
  }
}

// Smooth noise of unit spread whose correlation fades over about `length` samples.
std::vector<double> correlated_noise(Random& random, std::size_t samples, double length) {
  const double keep = std::exp(-1.0 / length);
  // keep² + fresh² = 1 holds the variance at 1 along the series. For length 10, keep is about
  // 0.905 and fresh about 0.426.
  const double fresh = std::sqrt(1 - keep * keep);
  std::vector<double> noise(samples);
  // Starting from a full-spread draw gives the first samples the same spread as the later ones.
  double value = random.normal();
  for (auto& sample : noise) {
    value = keep * value + fresh * random.normal();
    sample = value;
  }
  return noise;
}

// A tool's vertical response: a triangle of 2 * half + 1 samples, narrowed at the ends.
void smooth(std::vector<double>& values, int half) {
  // Each pass is a plain average over 2 * half + 1 samples; two in a row weight the samples as a
  // triangle. With half = 3 a result draws on samples i - 6 to i + 6.
  for (int pass = 0; pass < 2; ++pass) {
    // Running sums make the cost independent of half and let the results overwrite values, as the
    // originals are no longer read. A single NaN would spoil each sum after it.
    std::vector<double> sums(values.size() + 1, 0.0);
    for (std::size_t i = 0; i < values.size(); ++i) sums[i + 1] = sums[i] + values[i];
    const auto n = static_cast<std::ptrdiff_t>(values.size());
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, i - half);
      // The upper end is exclusive. At i = 0 with half = 3 the average covers the 4 samples 0 to
      // 3, and the division uses that smaller count.
      const std::ptrdiff_t to = std::min<std::ptrdiff_t>(n, i + half + 1);
      values[static_cast<std::size_t>(i)] = (sums[static_cast<std::size_t>(to)] - sums[static_cast<std::size_t>(from)]) /
                                            static_cast<double>(to - from);
    }
  }
}

struct Rock {
  double gamma, density, neutron, slowness, conductivity, sp, caliper, pe;
};

struct Noises {
  std::vector<double> shale, porosity, washout, ash, baseline;
};

struct LayerAtWell {
  double top, base;
  double washout;  // in, how far this layer's shale enlarges the hole
};

std::vector<LayerAtWell> layers_at(const Field& field, const WellSite& site) {
  const double x = site.east_km, y = site.north_km;
  // The dome lifts the layers most at the origin: the stack starts at 700 - 150 = 550 m there, and
  // at a distance of one dome radius the lift is down to about 55 m.
  double depth = field.datum_depth + field.dip_east * x + field.dip_north * y -
                 field.dome_height * std::exp(-(x * x + y * y) / (field.dome_radius * field.dome_radius));
  std::vector<LayerAtWell> layers;
  for (std::size_t k = 0; k < field.layers.size(); ++k) {
    const Layer& layer = field.layers[k];
    // Each layer has its own generator, so its draws at this site do not shift when another layer
    // uses more or fewer.
    Random random(derive_seed(site.seed, 1000 + k));
    double factor = 1 + layer.slope_east * x + layer.slope_north * y + 0.04 * random.normal();
    // A layer that thins below a tenth pinches out. It stays in the list with top equal to base,
    // which keeps the indices in step with field.layers.
    const double thickness = factor < 0.1 ? 0 : layer.thickness * factor;
    const double washout = random.chance(0.6) ? random.uniform(0.3, 2.8) : 0.1;
    layers.push_back({depth, depth + thickness, washout});
    depth += thickness;
  }
  // The last layer has no base, so the search in log_well stops there however deep the well goes.
  // This needs a field with at least one layer.
  layers.back().base = std::numeric_limits<double>::infinity();
  return layers;
}

Rock rock_at(const Field& field, const Layer& layer, const LayerAtWell& place, double z, const WellSite& site,
             const Noises& noise, std::size_t i) {
  const double temperature = 12 + 0.032 * z;  // °C
  // Arps' formula carries water resistivity from 25 °C to the temperature at this depth. At 1000 m
  // it is 44 °C and the factor is 46.5 / 65.5, about 0.71.
  const double arps = (25 + 21.5) / (temperature + 21.5);
  const double rw = layer.water_resistivity * arps;
  const double rmf = 0.45 * arps;
  // Shale compacts with depth, from a porosity of 0.36 at 500 m to about 0.17 at 1900 m. The shale
  // density, neutron, slowness and resistivity below all follow from it.
  const double shale_porosity = 0.06 + 0.30 * std::exp(-(z - 500) / 1400);
  const double shale_density = 2.70 * (1 - shale_porosity) + 1.05 * shale_porosity;
  const double shale_neutron = 0.15 + 0.9 * shale_porosity;
  const double shale_slowness = 62 + 230 * shale_porosity;
  // Stays positive only while shale porosity is below 0.3875, that is deeper than about 377 m;
  // keep sites below that depth.
  const double shale_resistivity = 0.7 + 8 * (0.3 - shale_porosity);
  // The temperature factor cancels in the ratio. Layer water of 0.08 ohm-m at 44 °C gives -74.56 *
  // log10(5.625), about -56 mV.
  const double ssp = -(64 + 0.24 * temperature) * std::log10(rmf / rw);

  const double height = place.base - place.top;
  // Runs from 1 at the layer's top to 0 at its base. The bottomless last layer gets 0.5, which
  // switches its shale trend off.
  const double up = std::isfinite(height) && height > 0 ? clamp((place.base - z) / height, 0, 1) : 0.5;
  const double vsh = clamp(layer.shale_volume + layer.shale_trend * (up - 0.5) + 0.06 * noise.shale[i], 0, 1);
  const double phi = clamp(layer.porosity * (1 - 0.9 * vsh) * (1 + 0.12 * noise.porosity[i]), 0, 0.4);

  Rock rock{};
  const bool shaly_hole = vsh > 0.55 || layer.lithology == Lithology::Coal;
  // The noise opens and closes the washout along the layer; below -0.4 the hole is in gauge.
  double washout = shaly_hole ? place.washout * std::max(0.0, 0.4 + noise.washout[i]) : 0;
  if (layer.lithology == Lithology::Coal) washout *= 1.5;
  // Porous, fairly clean rock lets mud filtrate in and builds a cake, which narrows the hole by a
  // quarter inch.
  const double mudcake = phi > 0.08 && vsh < 0.4 ? -0.25 : 0;
  rock.caliper = site.bit_size + washout + mudcake;

  if (layer.lithology == Lithology::Coal) {
    // The cap of 0.4 keeps the resistivity 700 - 900 * ash at 340 or more, so the conductivity
    // below stays positive.
    const double ash = clamp(0.15 + 0.1 * noise.ash[i], 0.02, 0.4);
    rock.gamma = 18 + 60 * ash;
    rock.density = 1.3 + 1.0 * ash;
    rock.neutron = 0.58 - 0.3 * ash;
    rock.slowness = 130 - 50 * ash;
    rock.pe = 0.2 + 2 * ash;
    rock.conductivity = 1 / (700 - 900 * ash);
    rock.sp = 0.1 * ssp;
  } else {
    double sw = 1;
    bool gas = false;
    if (layer.reservoir && z < field.oil_water_contact) {
      // The floor of 0.03 avoids a division by zero in tight rock. With vsh 0.1 and phi 0.3 the
      // result is 0.10 + 0.045 + 0.05 = 0.195.
      const double irreducible = clamp(0.10 + 0.45 * vsh + 0.015 / std::max(phi, 0.03), 0.1, 1);
      // Water saturation falls over the 8 m above the contact. With an irreducible 0.195, it is 1
      // - 0.805 * 0.5, about 0.60, at 4 m above.
      const double above_contact = clamp((field.oil_water_contact - z) / 8, 0, 1);
      sw = 1 - (1 - irreducible) * above_contact;
      gas = z < field.gas_oil_contact;
    }
    // The shallow tools see the flushed zone, where mud filtrate replaced most hydrocarbons.
    const double sxo = sw + (1 - sw) * (gas ? 0.55 : 0.7);
    const double fluid_density = sxo * 1.02 + (1 - sxo) * (gas ? 0.22 : 0.78);
    const double hydrogen_index = sxo + (1 - sxo) * (gas ? 0.3 : 0.95);
    const double fluid_slowness = sxo * 189 + (1 - sxo) * (gas ? 290 : 230);
    const Matrix matrix = matrix_of(layer.lithology);
    // Shale, grain and pore volumes add up to 1, so the density, neutron and slowness sums are
    // volume averages.
    const double v_shale = vsh * (1 - phi);
    const double v_grain = (1 - vsh) * (1 - phi);
    rock.gamma = matrix.gamma + (layer.shale_gamma - matrix.gamma) * vsh;
    rock.density = v_grain * matrix.density + v_shale * shale_density + phi * fluid_density;
    rock.neutron = v_grain * matrix.neutron + v_shale * shale_neutron + phi * hydrogen_index;
    rock.slowness = v_grain * matrix.slowness + v_shale * shale_slowness + phi * fluid_slowness;
    // The photoelectric factor does not average by volume, but its product with density does;
    // hence the division by bulk density, which must be computed first.
    rock.pe = (v_grain * matrix.density * matrix.pe + v_shale * shale_density * 3.3 + phi * fluid_density * 0.36) /
              rock.density;
    const bool carbonate = layer.lithology == Lithology::Limestone || layer.lithology == Lithology::Dolomite;
    const double cementation = carbonate ? 2.1 : 2.0;
    // Pore water and shale conduct side by side, so their conductivities add. The last term keeps
    // the sum above zero, because log_well takes its reciprocal.
    rock.conductivity = std::pow(phi, cementation) * sw * sw / rw + std::pow(vsh, 1.4) / shale_resistivity + 1.0 / 3000;
    // A clean, porous water sand shows the full deflection and pure shale none. Porosity below
    // 0.06 scales it down, hydrocarbons take off a fifth.
    rock.sp = ssp * (1 - vsh) * clamp(phi / 0.06, 0, 1) * (sw < 1 ? 0.8 : 1);
  }

  // A washed-out hole leaves the pad tools reading mud.
  const double standoff = std::max(0.0, washout - 0.8);
  rock.density = std::max(1.25, rock.density - 0.09 * std::pow(standoff, 1.2));
  rock.pe = std::max(0.5, rock.pe - 0.3 * standoff);
  rock.neutron += 0.025 * standoff;
  return rock;
}

struct Tool {
  const char* mnemonic;
  const char* unit;
  const char* description;
  int decimals;
  int half_response;   // samples
  double sensor_offset;  // m above the bottom of the string: so much of the well's bottom goes unlogged
};

// Rows must stand in the order of ToolIndex: log_well appends the curves in this order, and they
// are then looked up by index.
const Tool kTools[] = {
    {"GR", "GAPI", "GAMMA RAY", 2, 3, 21},
    {"RHOB", "G/C3", "BULK DENSITY", 4, 2, 5},
    {"NPHI", "V/V", "NEUTRON POROSITY, LIMESTONE MATRIX", 4, 3, 7},
    {"DT", "US/F", "COMPRESSIONAL SLOWNESS", 2, 4, 12},
    {"RT", "OHMM", "TRUE RESISTIVITY", 4, 8, 1.5},
    {"SP", "MV", "SPONTANEOUS POTENTIAL", 2, 16, 1},
    {"CALI", "IN", "CALIPER", 3, 2, 5},
    {"PE", "B/E", "PHOTOELECTRIC FACTOR", 3, 2, 5},
};
enum ToolIndex { kGR, kRHOB, kNPHI, kDT, kRT, kSP, kCALI, kPE, kToolCount };

// Rounds down; metres must not be negative, as the result is unsigned.
std::size_t samples_in(double metres) { return static_cast<std::size_t>(metres / kDepthStep); }

void blank(std::vector<double>& samples, std::size_t from, std::size_t count) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The end is cut off at the curve's length, so callers may ask for more samples than remain.
  for (std::size_t i = from; i < std::min(samples.size(), from + count); ++i) samples[i] = nan;
}

// Tools reach the well's bottom only as far as their sensor sits above the string's end;
// some runs start lower; a few stretches are lost to a sticking tool.
void remove_unlogged_stretches(WellLogs& logs, Random& random) {
  const std::size_t n = logs.depth.size();
  for (int t = 0; t < kToolCount; ++t) {
    const std::size_t bottom = samples_in(kTools[t].sensor_offset * random.uniform(0.9, 1.2));
    // Taking the smaller of the two keeps the unsigned subtraction from wrapping in a short well:
    // 100 samples with 150 to drop start at 0 and go entirely.
    blank(logs.curves[t].samples, n - std::min(n, bottom), bottom);
  }
  if (random.chance(0.45)) {
    // One start serves all three curves, as tools of the same run begin logging together.
    const std::size_t start = samples_in(random.uniform(120, 420));
    for (int t : {kRHOB, kNPHI, kPE}) blank(logs.curves[t].samples, 0, start);
  }
  if (random.chance(0.25)) blank(logs.curves[kSP].samples, 0, samples_in(random.uniform(40, 200)));
  if (random.chance(0.2)) blank(logs.curves[kDT].samples, 0, samples_in(random.uniform(60, 300)));
  // Truncation turns the draw into 0 to 3 gaps; they may overlap one another or stretches already
  // blank.
  const int gaps = static_cast<int>(random.uniform(0, 4));
  for (int g = 0; g < gaps; ++g) {
    const auto tool = static_cast<std::size_t>(random.uniform(0, kToolCount));
    const auto from = static_cast<std::size_t>(random.uniform(0, static_cast<double>(n)));
    blank(logs.curves[tool].samples, from, samples_in(random.uniform(2, 30)));
  }
}

}  // namespace

Field make_field(std::uint64_t seed) {
  Random random(seed);
  Field field;
  field.datum_depth = 700;
  field.dome_height = 150;
  field.dome_radius = 1.6;
  field.dip_east = 12;
  field.dip_north = -6;
  double depth = field.datum_depth;
  double reservoir_top = -1;
  for (const Package& package : kPackages) {
    // The last layer of a package may run past this end. The next package starts where that layer
    // really stops, so package thicknesses are minimums.
    const double end = depth + package.thickness;
    if (package.reservoir) reservoir_top = depth;
    while (depth < end) {
      field.layers.push_back(make_layer(pick_lithology(package, random), depth, package, random));
      depth += field.layers.back().thickness;
    }
  }
  // Contacts sit a little below the reservoir's top at the crest: wells near the crest
  // find gas and oil, wells on the flanks water.
  const double crest = reservoir_top - field.dome_height;
  field.gas_oil_contact = crest + 35;
  field.oil_water_contact = crest + 100;
  return field;
}

WellLogs log_well(const Field& field, const WellSite& site) {
  const std::size_t n = site.samples;
  Random random(site.seed);
  Noises noise;
  // The series draw from one generator in turn and the measurement noise continues from it, so a
  // different sample count changes the later series too.
  noise.shale = correlated_noise(random, n, 10);
  noise.porosity = correlated_noise(random, n, 16);
  noise.washout = correlated_noise(random, n, 24);
  noise.ash = correlated_noise(random, n, 4);
  noise.baseline = correlated_noise(random, n, 800);

  WellLogs logs;
  logs.depth.resize(n);
  std::vector<std::vector<double>> truth(kToolCount, std::vector<double>(n));
  const std::vector<LayerAtWell> places = layers_at(field, site);
  // Depth only increases, so the layer index moves forward and never needs to restart. It also
  // steps over pinched-out layers, whose base equals their top.
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Computed from the index, so rounding errors do not add up down the well.
    const double z = site.top_depth + static_cast<double>(i) * kDepthStep;
    logs.depth[i] = z;
    while (z >= places[k].base) ++k;
    const Rock rock = rock_at(field, field.layers[k], places[k], z, site, noise, i);
    truth[kGR][i] = rock.gamma;
    truth[kRHOB][i] = rock.density;
    truth[kNPHI][i] = rock.neutron;
    truth[kDT][i] = rock.slowness;
    truth[kRT][i] = rock.conductivity;  // the induction tool averages conductivity
    truth[kSP][i] = rock.sp;
    truth[kCALI][i] = rock.caliper;
    truth[kPE][i] = rock.pe;
  }

  for (int t = 0; t < kToolCount; ++t) {
    smooth(truth[t], kTools[t].half_response);
    logs.curves.push_back({kTools[t].mnemonic, kTools[t].unit, kTools[t].description, kTools[t].decimals, std::move(truth[t])});
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto value = [&](int t) -> double& { return logs.curves[t].samples[i]; };
    // Gamma noise grows with the reading: at 100 API its spread is 1.5 + 2.5 = 4.
    value(kGR) = std::max(0.0, value(kGR) + (1.5 + 0.025 * value(kGR)) * random.normal());
    value(kRHOB) += 0.012 * random.normal();
    value(kNPHI) += 0.007 * random.normal();
    value(kDT) += 0.7 * random.normal();
    // Turns the averaged conductivity back into resistivity, 0.05 becoming about 20 ohm-m. The
    // noise is a factor of roughly 2.5 %, so the value stays positive before it is limited to the
    // tool's range.
    value(kRT) = clamp(std::exp(0.025 * random.normal()) / value(kRT), 0.2, 2000);
    const double drilled = logs.depth[i] - site.top_depth;
    // SP has no absolute zero, so the baseline is offset, drifts by 4 mV per 1000 m and wanders
    // slowly with the long-range noise.
    value(kSP) += 15 + 0.004 * drilled + 4 * noise.baseline[i] + 0.25 * random.normal();
    value(kCALI) += 0.02 * random.normal();
    value(kPE) = std::max(0.3, value(kPE) + 0.05 * random.normal());
  }
  // Has to come last: std::max(0.0, NaN) returns 0.0, so blanking before the noise step would turn
  // missing gamma samples into readings.
  remove_unlogged_stretches(logs, random);
  return logs;
}

}  // namespace demo
