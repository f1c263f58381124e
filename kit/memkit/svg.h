// Pictures of what the report measured, as one self-contained SVG document:
// curves over block sizes on a logarithmic axis, and bars.
#ifndef KIT_SVG_H
#define KIT_SVG_H

#include "machine.h"

#include <cstdio>

// A style is an allocator's: its colour, marker and bar pattern, the same
// in every chart, told apart without colour too.  A dash is a probe's.
constexpr int style_count = 8;
enum Dash { solid, dashed, dotted };

struct Point {
    double x; // a block size in bytes, above 0
    double y; // NaN where there is none
};

struct Series {
    const char *allocator;
    int style;
    const char *probe;
    Dash dash;
    const Point *points;
    int count;
};

// Curves: x is a block size on a log axis, y a figure in the unit y_label names.
struct Curves {
    const char *title;
    const char *y_label;
    const Series *series;
    int count;
};

// Bars: for each group (a row of the report), one bar per allocator, side by
// side; values[group * allocator_count + allocator], NaN for none.
struct Bars {
    const char *title;
    const char *y_label;
    const char *const *groups;
    int group_count;
    const char *const *allocators; // in the order of their styles
    int allocator_count;
    const double *values;
    const char *note; // under the chart, why bars are missing; null for none
};

struct Picture {
    const char *title;
    const char *command; // what was run, shown under the title
    Machine machine;
    const Curves *curves;
    int curve_count;
    const Bars *bars;
    int bar_count;
};

// Writes the document; false if out has failed.
bool write_svg(FILE *out, const Picture &picture);

#endif
