#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Okabe and Ito's palette, told apart by most colour-blind readers.  Text on
// a bar of the first three and of black is white, on the others black.
constexpr const char *colours[style_count] = {"#0072B2", "#D55E00", "#009E73", "#CC79A7",
                                              "#E69F00", "#56B4E9", "#000000", "#F0E442"};
constexpr bool dark[style_count] = {true, true, true, false, false, false, true, false};
// A curve's colour by its probe: the first a thin line, the others bands.
constexpr const char *probe_colours[] = {"#0072B2", "#E69F00", "#009E73"};
constexpr int probe_colour_count = sizeof probe_colours / sizeof *probe_colours;

// The layout, in pixels.  Texts are reckoned at font size times 0.6 (0.65
// bold) a character, wider than DejaVu Sans's letters are on average.
constexpr double page_width = 1000;
constexpr double margin = 20;
constexpr double text_size = 11;
constexpr double line_height = 15;
constexpr double value_room = 200; // right of a chart of bars, for the labels of the longest
constexpr double panel_height = 110;
constexpr double chart_gap = 30;

double width_of(const char *text, double size, bool bold = false) {
    return static_cast<double>(strlen(text)) * size * (bold ? 0.65 : 0.6);
}

// The part of a document being written: where the next chart goes.
struct Page {
    FILE *out;
    double top;
    double width;
    double groups_width; // of the widest label of a bar's row, in every chart
};

// Plain arithmetic of our own: the programs need no libm.
double floor_of(double value) {
    const auto whole = static_cast<double>(static_cast<long long>(value));
    return whole > value ? whole - 1 : whole;
}

double ceil_of(double value) {
    return -floor_of(-value);
}

// log2 from the power of two below value, taken out exactly by halving or
// doubling, and a series for the rest: ln y = 2 atanh((y - 1) / (y + 1)).
double log2_of(double value) {
    int exponent = 0;
    double y = value;
    while (y >= 2) {
        y /= 2;
        exponent++;
    }
    while (y < 1 && y > 0) {
        y *= 2;
        exponent--;
    }
    const double z = (y - 1) / (y + 1);
    double sum = 0, term = z;
    for (int odd = 1; odd < 40; odd += 2) {
        sum += term / odd;
        term *= z * z;
    }
    return exponent + 2 * sum / 0.69314718055994530942;
}

double log10_of(double value) {
    return log2_of(value) / 3.32192809488736234787;
}

double least_of(double a, double b) {
    return b < a ? b : a;
}

double most_of(double a, double b) {
    return b > a ? b : a;
}

void escaped(FILE *out, const char *text) {
    for (const char *at = text; *at != '\0'; at++) {
        switch (*at) {
        case '<':
            fputs("&lt;", out);
            break;
        case '>':
            fputs("&gt;", out);
            break;
        case '&':
            fputs("&amp;", out);
            break;
        case '"':
            fputs("&quot;", out);
            break;
        default:
            fputc(*at, out);
        }
    }
}

// One line of text with its baseline at y; attributes beyond the position
// and anchor, if any, start with a space.
void text_at(FILE *out, double x, double y, const char *anchor, const char *attributes,
             const char *text) {
    fprintf(out, "<text x=\"%.1f\" y=\"%.1f\"%s%s%s%s>", x, y,
            *anchor != '\0' ? " text-anchor=\"" : "", anchor, *anchor != '\0' ? "\"" : "",
            attributes);
    escaped(out, text);
    fputs("</text>\n", out);
}

// Lines of text, one element each, the first at baseline y; returns the
// baseline after the last.
double lines_at(FILE *out, double x, double y, const char *attributes, const char *text) {
    for (const char *line = text;;) {
        const char *end = strchrnul(line, '\n');
        char part[512];
        snprintf(part, sizeof part, "%.*s", static_cast<int>(end - line), line);
        text_at(out, x, y, "", attributes, part);
        y += line_height;
        if (*end == '\0')
            return y;
        line = end + 1;
    }
}

// "16 B", "4 KiB", "1 MiB", "131049 B".
void size_label(double bytes, char *label, size_t size) {
    const auto whole = static_cast<unsigned long long>(bytes);
    if (whole >= (1ULL << 20) && whole % (1ULL << 20) == 0)
        snprintf(label, size, "%llu MiB", whole >> 20);
    else if (whole >= 1024 && whole % 1024 == 0)
        snprintf(label, size, "%llu KiB", whole >> 10);
    else
        snprintf(label, size, "%llu B", whole);
}

// An axis of values from 0 to high in steps that a reader can count.
double step_of(double high) {
    const double rough = high / 5;
    double power = 1;
    while (power > rough)
        power /= 10;
    while (power * 10 <= rough)
        power *= 10;
    // The first of these steps that is no smaller than the rough one.
    constexpr double factors[] = {1, 2, 2.5, 5, 10};
    int factor = 0;
    while (rough > power * factors[factor])
        factor++;
    return power * factors[factor];
}

// The chart's title and its caption; returns the baseline after them.
double heading(Page *page, const char *title, const char *caption) {
    text_at(page->out, margin, page->top + 16, "", " font-size=\"14\" font-weight=\"bold\"", title);
    double y = page->top + 16 + line_height + 3;
    if (caption != nullptr)
        y = lines_at(page->out, margin, y, " fill=\"#444\"", caption);
    return y;
}

void open_chart(Page *page, const char *title) {
    fputs("<g class=\"chart\" data-title=\"", page->out);
    escaped(page->out, title);
    fputs("\">\n", page->out);
}

// The chart ends with its bounds, which nothing of it leaves.
void close_chart(Page *page, double bottom) {
    fprintf(page->out,
            "<rect class=\"bounds\" x=\"0\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
            "fill=\"none\"/>\n</g>\n",
            page->top, page->width, bottom - page->top);
    page->top = bottom + chart_gap;
}

// The x of a value on a chart of bars, from left to right.
struct Scale {
    Axis axis;
    double low, high; // for kib_log, powers of ten
    double left, right;
};

double x_of(const Scale &scale, double value) {
    double at = 0;
    if (scale.axis == kib_log)
        at = value <= scale.low ? 0
                                : (log10_of(value) - log10_of(scale.low)) /
                                      (log10_of(scale.high) - log10_of(scale.low));
    else
        at = least_of(most_of(value, 0), scale.high) / scale.high;
    return scale.left + at * (scale.right - scale.left);
}

void value_text(const Bars &bars, double value, char *text, size_t size) {
    if (bars.axis == shares)
        snprintf(text, size, "%.0f %%", value);
    else
        snprintf(text, size, "%.0f KiB", value);
}

// What a bar says of itself: its figure, and its lighter part.
void mark_of(const Bars &bars, const Value &value, char *text, size_t size) {
    char figure[32];
    switch (value.mark) {
    case measured:
        value_text(bars, value.value, figure, sizeof figure);
        if (bars.part != nullptr && value.part > 0) {
            char part[32];
            value_text(bars, value.part, part, sizeof part);
            snprintf(text, size, "%s (%s %s)%s%s", figure, bars.part, part,
                     value.also != nullptr ? ", " : "", value.also != nullptr ? value.also : "");
        } else {
            snprintf(text, size, "%s%s%s", figure, value.also != nullptr ? ", " : "",
                     value.also != nullptr ? value.also : "");
        }
        break;
    case not_applicable:
        snprintf(text, size, "n/a: %s", value.reason != nullptr ? value.reason : "none here");
        break;
    case below_null:
        snprintf(text, size, "below null's (%.0f KiB)", value.value);
        break;
    case too_little:
        snprintf(text, size, "n/a: too little obtained for a share");
        break;
    }
}

void bar_axis(FILE *out, const Bars &bars, const Scale &scale, double top, double bottom) {
    fprintf(out,
            "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
            "stroke=\"#999\"/>\n",
            scale.left, top, scale.right - scale.left, bottom - top);
    const double step = bars.axis == shares       ? 50
                        : bars.axis == kib_linear ? step_of(scale.high)
                                                  : 10;
    // The ticks from the axis's start: a step apart, or ten times the one before.
    const int ticks = bars.axis == kib_log
                          ? static_cast<int>(log10_of(scale.high / scale.low) + 0.25)
                          : static_cast<int>(scale.high / step + 0.25);
    // A label to every tick where the labels fit between them, else to every
    // few: a wide log axis has long numbers close together.
    char widest[32];
    snprintf(widest, sizeof widest, "%.0f", scale.high);
    const double label_width = (static_cast<double>(strlen(widest)) + 2) * 11 * 0.6;
    const double spacing = ticks > 0 ? (scale.right - scale.left) / ticks : label_width;
    const int labelled_every = bars.axis == kib_log && spacing < label_width
                                   ? static_cast<int>(label_width / spacing) + 1
                                   : 1;
    for (int at = 0; at <= ticks; at++) {
        double tick = bars.axis == kib_log ? scale.low : at * step;
        for (int power = 0; bars.axis == kib_log && power < at; power++)
            tick *= 10;
        const double x = x_of(scale, tick);
        // 100 % is all that was obtained: its line is darker.
        const bool whole = bars.axis == shares && tick == 100;
        fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n", x,
                top, x, bottom, whole ? "#777" : "#e4e4e4");
        char label[32];
        if (bars.axis == shares)
            snprintf(label, sizeof label, "%.0f %%", tick);
        else
            snprintf(label, sizeof label, "%.0f", tick);
        if (at % labelled_every == 0)
            text_at(out, x, bottom + 14, "middle", "", label);
    }
    char axis[96];
    if (bars.axis == shares)
        snprintf(axis, sizeof axis, "%s, %% of what was obtained", bars.figure);
    else
        snprintf(axis, sizeof axis, "%s, KiB%s", bars.figure,
                 bars.axis == kib_log ? " (logarithmic: each line ten times the one before)" : "");
    text_at(out, (scale.left + scale.right) / 2, bottom + 30, "middle", "", axis);
}

void draw_bars(Page *page, const Bars &bars) {
    FILE *out = page->out;
    open_chart(page, bars.title);
    const double top = heading(page, bars.title, bars.caption) - 4;
    const bool several = bars.allocator_count > 1;
    double allocators_width = 0;
    for (int at = 0; several && at < bars.allocator_count; at++)
        allocators_width = most_of(allocators_width, width_of(bars.allocators[at], text_size));
    // One allocator's rows are named left of their bars; several allocators'
    // each on a strip across the chart over theirs, so that the bars are
    // named beside them and left the width.
    Scale scale{bars.axis, 0, share_top,
                several ? margin + allocators_width + 10 : margin + page->groups_width + 14,
                page->width - value_room};
    double least = HUGE_VAL, most = 0;
    for (int at = 0; at < bars.group_count * bars.allocator_count; at++)
        if (bars.values[at].mark == measured) {
            most = most_of(most, bars.values[at].value);
            if (bars.values[at].value > 0)
                least = least_of(least, bars.values[at].value);
        }
    if (bars.axis == kib_linear) {
        const double step = step_of(most_of(most, 1));
        scale.high = ceil_of(most_of(most, 1) / step) * step;
    } else if (bars.axis == kib_log) {
        scale.low = 1;
        while (scale.low * 10 <= least && !std::isinf(least))
            scale.low *= 10;
        scale.high = scale.low * 10;
        while (scale.high < most)
            scale.high *= 10;
    }
    const double bar_height = several ? 10 : 14;
    const double pitch = several ? 13 : 18;
    const double group_gap = several ? 8 : 2;
    const double strip = several ? 16 : 0;
    const double group_height = strip + pitch * bars.allocator_count;
    const double bottom = top + 6 + bars.group_count * (group_height + group_gap) - group_gap + 4;
    bar_axis(out, bars, scale, top, bottom);
    for (int group = 0; group < bars.group_count; group++) {
        const double group_top = top + 6 + group * (group_height + group_gap);
        if (several) {
            fprintf(out,
                    "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                    "fill=\"#eee\"/>\n",
                    scale.left + 0.5, group_top - 1, scale.right - scale.left - 1, strip - 3);
            text_at(out, scale.left + 4, group_top + 10, "", " class=\"group\"",
                    bars.groups[group]);
        } else {
            text_at(out, margin, group_top + bar_height - 2, "", " class=\"group\"",
                    bars.groups[group]);
        }
        for (int allocator = 0; allocator < bars.allocator_count; allocator++) {
            const Value &value = bars.values[group * bars.allocator_count + allocator];
            const int style = bars.styles[allocator] % style_count;
            const double y = group_top + strip + allocator * pitch;
            if (several)
                text_at(out, scale.left - 6, y + bar_height - 2, "end", " fill=\"#333\"",
                        bars.allocators[allocator]);
            fputs("<g class=\"bar\" data-allocator=\"", out);
            escaped(out, bars.allocators[allocator]);
            fputs("\" data-group=\"", out);
            escaped(out, bars.groups[group]);
            fputs("\">", out);
            char mark[160];
            mark_of(bars, value, mark, sizeof mark);
            if (value.mark != measured) {
                text_at(out, scale.left + 4, y + bar_height - 2, "",
                        " fill=\"#555\" font-style=\"italic\"", mark);
                fputs("</g>\n", out);
                continue;
            }
            const double end = x_of(scale, value.value);
            fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>",
                    scale.left, y, end - scale.left, bar_height, colours[style]);
            if (value.part > 0) {
                const double from = x_of(scale, value.value - value.part);
                fprintf(out,
                        "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                        "fill=\"#fff\" fill-opacity=\"0.6\" stroke=\"%s\"/>",
                        from, y + 0.5, end - from, bar_height - 1, colours[style]);
            }
            // The label right of the bar's end, or within it where the page
            // ends first.
            const double width = width_of(mark, text_size);
            if (end + 4 + width <= page->width - margin || end - scale.left < width + 8)
                text_at(out, end + 4, y + bar_height - 2, "", "", mark);
            else
                text_at(out, end - 4, y + bar_height - 2, "end",
                        dark[style] ? " fill=\"#fff\"" : "", mark);
            fputs("<title>", out);
            escaped(out, bars.allocators[allocator]);
            fputs(", ", out);
            escaped(out, bars.groups[group]);
            fputs(": ", out);
            escaped(out, mark);
            fputs("</title></g>\n", out);
        }
    }
    double end = bottom + 36;
    if (bars.note != nullptr)
        end = lines_at(out, margin, bottom + 52, " fill=\"#444\"", bars.note) - line_height + 6;
    close_chart(page, end);
}

// The columns of curves: every block size measured, in order.
constexpr int max_columns = 64;
int columns_of(const Curves &curves, double *sizes) {
    int count = 0;
    for (int at = 0; at < curves.count; at++)
        for (int point = 0; point < curves.series[at].count; point++) {
            const double x = curves.series[at].points[point].x;
            int place = 0;
            while (place < count && sizes[place] < x)
                place++;
            if ((place < count && sizes[place] == x) || count == max_columns)
                continue;
            memmove(sizes + place + 1, sizes + place,
                    static_cast<size_t>(count - place) * sizeof *sizes);
            sizes[place] = x;
            count++;
        }
    return count;
}

bool power_of_two(double bytes) {
    const auto whole = static_cast<unsigned long long>(bytes);
    return whole != 0 && (whole & (whole - 1)) == 0;
}

// Whether a power of two is 2 to an odd power: 32 B, but not 16 B or 64 B.
bool odd_power(double bytes) {
    int power = 0;
    for (auto whole = static_cast<unsigned long long>(bytes); whole > 1; whole >>= 1)
        power++;
    return power % 2 != 0;
}

struct Columns {
    const double *sizes;
    int count;
    double left, right;
};

double column_x(const Columns &columns, int at) {
    return columns.left + (at + 0.5) * (columns.right - columns.left) / columns.count;
}

int column_of(const Columns &columns, double bytes) {
    int at = 0;
    while (at < columns.count - 1 && columns.sizes[at] < bytes)
        at++;
    return at;
}

double share_y(double share, double top) {
    return top + panel_height - least_of(most_of(share, 0), share_top) / share_top * panel_height;
}

// The block sizes under the last panel: the powers of two on one line, as
// many as fit, and the other sizes on the next, each on the side of the
// threshold that it lies on.
void size_labels(FILE *out, const Curves &curves, const Columns &columns, double y) {
    // Every other power of two where a column is narrower than a label.
    double widest = 0;
    for (int at = 0; at < columns.count; at++) {
        char label[24];
        size_label(columns.sizes[at], label, sizeof label);
        if (power_of_two(columns.sizes[at]))
            widest = most_of(widest, width_of(label, text_size));
    }
    const bool every_other = widest + 8 > (columns.right - columns.left) / columns.count;
    for (int line = 0; line < 2; line++) {
        double free_from = -HUGE_VAL;
        for (int at = 0; at < columns.count; at++) {
            const double size = columns.sizes[at];
            if (power_of_two(size) != (line == 0) || (line == 0 && every_other && odd_power(size)))
                continue;
            char label[24];
            size_label(size, label, sizeof label);
            const double width = width_of(label, text_size);
            const double x = column_x(columns, at);
            const char *anchor = "middle";
            double from = x - width / 2;
            if (line == 1 && curves.threshold > 0) {
                const bool below = size < curves.threshold;
                anchor = below ? "end" : "";
                from = below ? x + 4 - width : x - 4;
            }
            if (from < free_from)
                continue;
            text_at(out,
                    anchor[0] == 'm'  ? x
                    : *anchor != '\0' ? x + 4
                                      : x - 4,
                    y + line * 13, anchor, "", label);
            free_from = from + width + 8;
        }
    }
}

// The names at the curves' right ends, moved apart where they would meet.
void end_labels(FILE *out, const Curves &curves, int first, double top, double x) {
    double ys[probe_colour_count] = {};
    int order[probe_colour_count] = {};
    const int count = std::min(curves.probes, probe_colour_count);
    for (int at = 0; at < count; at++) {
        const Series &series = curves.series[first + at];
        ys[at] = NAN;
        for (int point = series.count - 1; point >= 0 && std::isnan(ys[at]); point--)
            if (!std::isnan(series.points[point].y))
                ys[at] = share_y(series.points[point].y, top) + 4;
        if (std::isnan(ys[at]))
            ys[at] = top + panel_height;
        order[at] = at;
    }
    // Top to bottom: there are a few at most.
    for (int at = 1; at < count; at++)
        for (int before = at; before > 0 && ys[order[before]] < ys[order[before - 1]]; before--)
            std::swap(order[before], order[before - 1]);
    for (int at = 1; at < count; at++)
        ys[order[at]] = most_of(ys[order[at]], ys[order[at - 1]] + 13);
    if (count == 0)
        return;
    const double overshoot = ys[order[count - 1]] - (top + panel_height + 4);
    for (int at = 0; at < count && overshoot > 0; at++)
        ys[at] -= overshoot;
    for (int at = 0; at < count; at++) {
        char attributes[64];
        snprintf(attributes, sizeof attributes, " fill=\"%s\" font-weight=\"bold\"",
                 probe_colours[at]);
        text_at(out, x, ys[at], "", attributes, curves.series[first + at].probe);
    }
}

// One series: a thin line with dots, or a broad band under the lines.  A
// share that rounds to more than the panel's top is drawn at the top, and
// said on the panel's name line from free_from on, where no curve runs.
void curve(FILE *out, const Series &series, const Columns &columns, double top, int probe,
           double *free_from) {
    const char *colour = probe_colours[probe % probe_colour_count];
    fputs("<g class=\"series\" data-allocator=\"", out);
    escaped(out, series.allocator);
    fputs("\" data-probe=\"", out);
    escaped(out, series.probe);
    fprintf(out, "\" fill=\"%s\" stroke=\"%s\">\n<path fill=\"none\" d=\"", colour, colour);
    bool drawing = false;
    for (int at = 0; at < series.count; at++) {
        const Point &point = series.points[at];
        if (std::isnan(point.y)) {
            drawing = false;
            continue;
        }
        fprintf(out, "%s%.1f,%.1f", drawing ? " L" : " M",
                column_x(columns, column_of(columns, point.x)), share_y(point.y, top));
        drawing = true;
    }
    if (probe == 0)
        fputs("\" stroke-width=\"1.8\"/>\n", out);
    else
        fputs("\" stroke-width=\"9\" stroke-opacity=\"0.45\" stroke-linecap=\"round\" "
              "stroke-linejoin=\"round\"/>\n",
              out);
    for (int at = 0; at < series.count; at++) {
        const Point &point = series.points[at];
        if (std::isnan(point.y))
            continue;
        char size[24];
        size_label(point.x, size, sizeof size);
        const double x = column_x(columns, column_of(columns, point.x));
        const double y = share_y(point.y, top);
        if (probe == 0)
            fprintf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2.6\" stroke=\"none\">", x, y);
        else
            fprintf(out,
                    "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4.5\" fill-opacity=\"0\" "
                    "stroke=\"none\">",
                    x, y);
        fputs("<title>", out);
        escaped(out, series.allocator);
        fputs(" ", out);
        escaped(out, series.probe);
        fprintf(out, ", %s: %.0f %%</title></circle>\n", size, point.y);
    }
    for (int at = 0; at < series.count; at++) {
        const Point &point = series.points[at];
        if (std::isnan(point.y))
            continue;
        // As printed: a share that rounds to the top is no further.
        char figure[24];
        snprintf(figure, sizeof figure, "%.0f", point.y);
        if (strtod(figure, nullptr) <= share_top)
            continue;
        char size[24], label[64];
        size_label(point.x, size, sizeof size);
        snprintf(label, sizeof label, "%s: \u2191%s %%", size, figure);
        const double x = most_of(column_x(columns, column_of(columns, point.x)), *free_from);
        // The arrow is one glyph of three bytes.
        const double width = width_of(label, text_size) - 2 * text_size * 0.6;
        if (x + width > columns.right)
            break;
        text_at(out, x, top - 6, "", " stroke=\"none\"", label);
        *free_from = x + width + 10;
    }
    fputs("</g>\n", out);
}

void draw_curves(Page *page, const Curves &curves) {
    FILE *out = page->out;
    open_chart(page, curves.title);
    double y = heading(page, curves.title, curves.caption);
    char axis[96];
    snprintf(axis, sizeof axis, "%s, %% of what was obtained", curves.figure);
    text_at(out, margin, y + 2, "", "", axis);
    y += 10;
    double sizes[max_columns];
    const Columns columns = {sizes, columns_of(curves, sizes), 70, page->width - 90};
    const int probes = std::max(curves.probes, 1);
    const int panels = curves.count / probes;
    // Between the last size below the threshold and the first above it.
    int after = -1;
    for (int at = 0; at < columns.count && curves.threshold > 0; at++)
        if (after < 0 && sizes[at] >= curves.threshold)
            after = at;
    const double threshold_x =
        after > 0 ? (column_x(columns, after - 1) + column_x(columns, after)) / 2 : -1;
    for (int panel = 0; panel < panels; panel++) {
        const Series &own = curves.series[static_cast<ptrdiff_t>(panel) * probes];
        char attributes[64];
        snprintf(attributes, sizeof attributes,
                 " font-size=\"12\" font-weight=\"bold\" fill=\"%s\"",
                 colours[own.style % style_count]);
        text_at(out, columns.left, y + 14, "", attributes, own.allocator);
        double free_from = columns.left + width_of(own.allocator, 12, true) + 12;
        const double top = y + 20;
        fprintf(out,
                "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
                "stroke=\"#999\"/>\n",
                columns.left, top, columns.right - columns.left, panel_height);
        for (int step = 0; step * 50 <= share_top; step++) {
            const double tick = step * 50;
            const double at = share_y(tick, top);
            fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n",
                    columns.left, at, columns.right, at, tick == 100 ? "#777" : "#e4e4e4");
            char label[16];
            snprintf(label, sizeof label, "%.0f %%", tick);
            text_at(out, columns.left - 6, at + 4, "end", "", label);
        }
        for (int at = 0; at < columns.count; at++) {
            const double x = column_x(columns, at);
            fprintf(out,
                    "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#999\"/>\n", x,
                    top + panel_height, x, top + panel_height + 4);
        }
        if (threshold_x > 0) {
            fprintf(out,
                    "<line class=\"threshold\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" "
                    "stroke=\"#333\" stroke-dasharray=\"3 3\"/>\n",
                    threshold_x, top, threshold_x, top + panel_height);
            if (panel == 0 && curves.threshold_label != nullptr)
                text_at(out, threshold_x - 4, top + 12, "end", " fill=\"#333\"",
                        curves.threshold_label);
        }
        for (int probe = probes - 1; probe >= 0; probe--)
            curve(out, curves.series[panel * probes + probe], columns, top, probe, &free_from);
        end_labels(out, curves, panel * probes, top, columns.right + 6);
        y = top + panel_height + 10;
    }
    size_labels(out, curves, columns, y + 8);
    text_at(out, (columns.left + columns.right) / 2, y + 40, "middle", "",
            "block size: one column for each size measured");
    close_chart(page, y + 46);
}

// "0", "250 ms", "1.5 s".
void time_label(double ms, char *label, size_t size) {
    if (ms >= 1000)
        snprintf(label, size, "%g s", ms / 1000);
    else
        snprintf(label, size, "%g ms", ms);
}

// The lines of one panel: a path for each figure, and a dot with its figure
// at each sample where they are few enough to be told apart.
void track_lines(FILE *out, const Timeline &timeline, const Track &track, double left, double right,
                 double top, double high_ms, double high_kib) {
    const auto x = [&](double ms) {
        return left + (high_ms > 0 ? ms / high_ms : 0) * (right - left);
    };
    const auto y = [&](double kib) {
        return top + panel_height - least_of(most_of(kib, 0) / high_kib, 1) * panel_height;
    };
    // The first figure, the largest, a broad band under the others' lines,
    // so that one that runs the same is seen on it.
    for (int figure = 0; figure < timeline.figure_count; figure++) {
        const char *colour = probe_colours[figure % probe_colour_count];
        if (figure >= probe_colour_count)
            colour = colours[(figure + 3) % style_count];
        fputs("<g class=\"series\" data-allocator=\"", out);
        escaped(out, track.allocator);
        fputs("\" data-figure=\"", out);
        escaped(out, timeline.figures[figure]);
        fprintf(out, "\" fill=\"%s\" stroke=\"%s\">\n<path fill=\"none\" %s d=\"", colour, colour,
                figure == 0 ? "stroke-width=\"7\" stroke-opacity=\"0.35\" stroke-linejoin=\"round\""
                            : "stroke-width=\"1.6\"");
        for (int at = 0; at < track.count; at++)
            fprintf(out, "%s%.1f,%.1f", at == 0 ? "M" : " L", x(track.ms[at]),
                    y(track.kib[figure][at]));
        fputs("\"/>\n", out);
        constexpr int most_dots = 200;
        for (int at = 0; track.count <= most_dots && at < track.count; at++) {
            char when[24];
            time_label(track.ms[at], when, sizeof when);
            fprintf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2\" stroke=\"none\"><title>",
                    x(track.ms[at]), y(track.kib[figure][at]));
            escaped(out, track.allocator);
            fprintf(out, " %s at %s: %.0f kB</title></circle>\n", timeline.figures[figure], when,
                    track.kib[figure][at]);
        }
        fputs("</g>\n", out);
    }
}

void draw_timeline(Page *page, const Timeline &timeline) {
    FILE *out = page->out;
    open_chart(page, timeline.title);
    double y = heading(page, timeline.title, timeline.caption);
    // The legend: each figure's colour and name.
    double x = margin;
    for (int figure = 0; figure < timeline.figure_count; figure++) {
        const char *colour = figure < probe_colour_count ? probe_colours[figure]
                                                         : colours[(figure + 3) % style_count];
        fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" %s/>\n",
                x, y - 2, x + 18, y - 2, colour,
                figure == 0 ? "stroke-width=\"7\" stroke-opacity=\"0.35\"" : "stroke-width=\"2\"");
        text_at(out, x + 22, y + 2, "", "", timeline.figures[figure]);
        x += 22 + width_of(timeline.figures[figure], text_size) + 20;
    }
    text_at(out, x + 10, y + 2, "", " fill=\"#444\"", "kB, summed over the process tree");
    y += 10;
    double high_ms = 0, high_kib = 0;
    for (int track = 0; track < timeline.count; track++)
        for (int at = 0; at < timeline.tracks[track].count; at++) {
            high_ms = most_of(high_ms, timeline.tracks[track].ms[at]);
            for (int figure = 0; figure < timeline.figure_count; figure++)
                high_kib = most_of(high_kib, timeline.tracks[track].kib[figure][at]);
        }
    const double kib_step = step_of(most_of(high_kib, 1));
    high_kib = ceil_of(most_of(high_kib, 1) / kib_step) * kib_step;
    const double ms_step = step_of(most_of(high_ms, 1));
    high_ms = most_of(high_ms, 1);
    const double left = 90, right = page->width - 40;
    for (int at = 0; at < timeline.count; at++) {
        const Track &track = timeline.tracks[at];
        char attributes[64];
        snprintf(attributes, sizeof attributes,
                 " font-size=\"12\" font-weight=\"bold\" fill=\"%s\"",
                 colours[track.style % style_count]);
        text_at(out, left, y + 14, "", attributes, track.allocator);
        const double top = y + 20;
        fprintf(out,
                "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
                "stroke=\"#999\"/>\n",
                left, top, right - left, panel_height);
        for (int step = 0; step * kib_step <= high_kib; step++) {
            const double tick = step * kib_step;
            const double at_y = top + panel_height - tick / high_kib * panel_height;
            fprintf(out,
                    "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e4e4e4\"/>\n",
                    left, at_y, right, at_y);
            char label[24];
            snprintf(label, sizeof label, "%.0f", tick);
            text_at(out, left - 6, at_y + 4, "end", "", label);
        }
        track_lines(out, timeline, track, left, right, top, high_ms, high_kib);
        y = top + panel_height + 10;
    }
    for (int step = 0; step * ms_step <= high_ms; step++) {
        const double tick = step * ms_step;
        const double at_x = left + tick / high_ms * (right - left);
        fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#999\"/>\n",
                at_x, y - 10, at_x, y - 6);
        char label[24];
        time_label(tick, label, sizeof label);
        text_at(out, at_x, y + 6, "middle", "", label);
    }
    text_at(out, (left + right) / 2, y + 26, "middle", "", "time since the command's start");
    close_chart(page, y + 32);
}

} // namespace

bool write_svg(FILE *out, const Picture &picture) {
    // The height is known only once every chart is laid out: draw them into
    // a scratch stream first, then write the document around them.
    char *charts = nullptr;
    size_t charts_size = 0;
    FILE *scratch = open_memstream(&charts, &charts_size);
    if (scratch == nullptr)
        return false;
    // Wide enough for the command line, which may name long paths.
    const double width = most_of(page_width, 2 * margin + width_of(picture.command, 12));
    // Every chart of bars starts at one x, right of the widest label of a row.
    Page page = {scratch, 90, width, 0};
    for (int chart = 0; chart < picture.plot_count; chart++)
        for (int at = 0;
             picture.plots[chart].bars != nullptr && at < picture.plots[chart].bars->group_count;
             at++)
            page.groups_width = most_of(page.groups_width,
                                        width_of(picture.plots[chart].bars->groups[at], text_size));
    for (int chart = 0; chart < picture.plot_count; chart++) {
        if (picture.plots[chart].timeline != nullptr)
            draw_timeline(&page, *picture.plots[chart].timeline);
        else if (picture.plots[chart].curves != nullptr)
            draw_curves(&page, *picture.plots[chart].curves);
        else
            draw_bars(&page, *picture.plots[chart].bars);
    }
    const bool drawn = fclose(scratch) == 0;
    const double height = page.top - chart_gap + 20;
    fprintf(out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
            "viewBox=\"0 0 %.0f %.0f\" font-family=\"DejaVu Sans, Verdana, sans-serif\" "
            "font-size=\"11\">\n<title>",
            width, height, width, height);
    escaped(out, picture.title);
    fprintf(out, "</title>\n<rect width=\"100%%\" height=\"100%%\" fill=\"#fff\"/>\n");
    text_at(out, margin, 30, "", " font-size=\"18\" font-weight=\"bold\"", picture.title);
    text_at(out, margin, 50, "", " font-size=\"12\"", picture.command);
    const Machine &machine = picture.machine;
    char page_size[24], facts[256];
    size_label(static_cast<double>(machine.page_size), page_size, sizeof page_size);
    snprintf(facts, sizeof facts, "%s, %s, pages of %s, transparent huge pages: %s", machine.kernel,
             machine.libc, page_size, machine.huge_pages);
    text_at(out, margin, 68, "", " font-size=\"12\"", facts);
    if (drawn)
        fwrite(charts, 1, charts_size, out);
    free(charts);
    fputs("</svg>\n", out);
    return drawn && fflush(out) == 0 && ferror(out) == 0;
}
