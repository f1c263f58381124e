// Pictures of what the report measured, as one self-contained SVG document:
// horizontal bars, every one of them labelled, curves over block sizes in a
// panel for each allocator, and a command's figures over time, likewise.
#ifndef KIT_SVG_H
#define KIT_SVG_H

#include "machine.h"

#include <cstdio>

// An allocator's style: its colour, the same in every chart.
constexpr int style_count = 8;

// The axes: a share of what was obtained on one scale for every chart of
// shares, 0 to share_top %, or KiB from 0, or KiB on a logarithmic axis.
enum Axis { shares, kib_linear, kib_log };
constexpr double share_top = 200;

// What a bar stands for: a figure; none, as it means something else here
// (why: the reason); one below null's own (value: the figure, in KiB); or a
// share of too little memory to be one.
enum Mark { measured, not_applicable, below_null, too_little };

struct Value {
    Mark mark;
    double value;               // in the chart's unit; for below_null, in KiB
    double part;                // of the value, drawn lighter; 0 for none
    const char *reason;         // for not_applicable
    const char *also = nullptr; // said after a measured figure, as its faults; null for none
};

// Bars: for each group (a row of the report), one bar per allocator, in
// turn; values[group * allocator_count + allocator].
struct Bars {
    const char *title;   // one line: what to look at
    const char *caption; // lines: how it was measured
    const char *figure;  // the figure's name, for the axis
    Axis axis;
    const char *part; // the name of the lighter part of each bar; null for none
    const char *const *groups;
    int group_count;
    const char *const *allocators;
    const int *styles; // each allocator's
    int allocator_count;
    const Value *values;
    const char *note; // lines under the chart: what the marks n/a mean; null for none
};

struct Point {
    double x; // a block size in bytes, above 0
    double y; // a share in %; NaN where there is none
};

// A probe's curve under one allocator.
struct Series {
    const char *allocator;
    int style; // the allocator's
    const char *probe;
    const Point *points;
    int count;
};

// Curves: a panel for each allocator, sharing the axes: x one column for each
// block size measured, y a share of what was obtained.  The series hold each
// allocator's probes in turn, probes of them each; the first probe's drawn as
// a thin line over the others' broad bands, so that none hides another.
struct Curves {
    const char *title;
    const char *caption;
    const char *figure;
    const Series *series;
    int count;
    int probes;
    double threshold; // a block size marked, from which threshold_label holds; 0 for none
    const char *threshold_label;
};

// One run of a command over time, under one allocator: at each of count
// samples, its milliseconds since the start and, for each figure of the
// timeline, KiB.
constexpr int most_lines = 4;
struct Track {
    const char *allocator;
    int style; // the allocator's
    const double *ms;
    const double *kib[most_lines];
    int count;
};

// Timelines: a panel for each allocator, sharing the axes: x milliseconds
// from the start, y KiB from 0; a line in each for every figure named.
struct Timeline {
    const char *title;
    const char *caption;
    const char *const *figures;
    int figure_count; // at most most_lines
    const Track *tracks;
    int count;
};

// A chart of any kind: one of them is not null.
struct Plot {
    const Curves *curves;
    const Bars *bars;
    const Timeline *timeline = nullptr;
};

struct Picture {
    const char *title;
    const char *command; // what was run, shown under the title
    Machine machine;
    const Plot *plots;
    int plot_count;
};

// Writes the document; false if out has failed.
bool write_svg(FILE *out, const Picture &picture);

#endif
