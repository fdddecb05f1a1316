// --plot FILE.png|svg: the figure of a run, drawn by the Python package's plotting module
// (python/quintarel/plot.py, embedded in the program) with matplotlib.
#pragma once

#include <string>

#include "physical/results.h"

namespace qt::cli {

// True when the figure's file name ends in .png or .svg.
bool plotFileName(const std::string& path);

// Throws io::InputError when the interpreter cannot import matplotlib (checked before a long
// run rather than after it).
void checkPlotting();

// Writes the figure of the program's JSON document; throws io::InputError when it fails.
void writePlot(const physical::Json& document, const std::string& path);

}  // namespace qt::cli
