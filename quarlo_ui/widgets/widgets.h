#pragma once
// The widgets entry point: the curve plotter, the well selection panel and the well filter.

#include "quarlo_ui/widgets/curve_plotter.h"
#include "quarlo_ui/widgets/well_picker.h"
#include "quarlo_ui/widgets/well_sieve.h"
