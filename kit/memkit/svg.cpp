#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Okabe and Ito's palette, told apart by most colour-blind readers; each
// style has a marker and a bar pattern of its own as well.
constexpr const char *colours[style_count] = {"#0072B2", "#D55E00", "#009E73", "#CC79A7",
                                              "#E69F00", "#56B4E9", "#000000", "#F0E442"};
constexpr const char *markers[style_count] = {
    "M4.5,0A4.5,4.5 0 1 1 -4.5,0A4.5,4.5 0 1 1 4.5,0z",   // circle
    "M-4,-4h8v8h-8z",                                     // square
    "M0,-5L4.5,3.5L-4.5,3.5z",                            // triangle
    "M0,-5.5L5,0L0,5.5L-5,0z",                            // diamond
    "M0,5L4.5,-3.5L-4.5,-3.5z",                           // triangle down
    "M-1.5,-5h3v3.5h3.5v3h-3.5v3.5h-3v-3.5h-3.5v-3h3.5z", // plus
    "M-3.5,-5.5L0,-2L3.5,-5.5L5.5,-3.5L2,0L5.5,3.5L3.5,5.5L0,2L-3.5,5.5L-5.5,3.5L-2,0L-5.5,-3.5z",
    "M-5,-2h10v4h-10z"}; // the last two: an x and a bar
constexpr const char *patterns[style_count] = {
    "", "M0,6L6,0", "M3,3h0.1", "M0,3H6", "M3,0V6", "M0,6L6,0M0,0L6,6", "M0,0L6,6", "M0,3H6M3,0V6"};
constexpr const char *dashes[] = {"", " stroke-dasharray=\"7 4\"", " stroke-dasharray=\"2 3\""};

// The layout, in pixels.
constexpr double page_width = 960;
constexpr double plot_left = 80;
constexpr double plot_width = 620;
constexpr double legend_left = plot_left + plot_width + 24;
constexpr double curves_height = 300;
constexpr double bars_height = 240;
constexpr double char_width = 6.2; // of the 11 px text, about
constexpr double line_height = 19;

// The part of a document being written: where the next chart goes.
struct Page {
    FILE *out;
    double top;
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

double least_of(double a, double b) {
    return b < a ? b : a;
}

double most_of(double a, double b) {
    return b > a ? b : a;
}

double magnitude(double value) {
    return value < 0 ? -value : value;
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

int lines_of(const char *text) {
    int lines = 1;
    for (const char *at = text; *at != '\0'; at++)
        lines += *at == '\n';
    return lines;
}

// A title of one or more lines, the first at baseline y.
void text_lines(FILE *out, double x, double y, const char *attributes, const char *text) {
    fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" %s>", x, y, attributes);
    bool first = true;
    for (const char *line = text;; first = false) {
        const char *end = strchrnul(line, '\n');
        fprintf(out, "<tspan x=\"%.1f\" dy=\"%s\">", x, first ? "0" : "1.25em");
        char part[512];
        snprintf(part, sizeof part, "%.*s", static_cast<int>(end - line), line);
        escaped(out, part);
        fputs("</tspan>", out);
        if (*end == '\0')
            break;
        line = end + 1;
    }
    fputs("</text>\n", out);
}

// "16 B", "4 KiB", "1 MiB".
void size_label(double bytes, char *label, size_t size) {
    const auto whole = static_cast<unsigned long long>(bytes);
    if (whole >= (1ULL << 20) && whole % (1ULL << 20) == 0)
        snprintf(label, size, "%llu MiB", whole >> 20);
    else if (whole >= 1024 && whole % 1024 == 0)
        snprintf(label, size, "%llu KiB", whole >> 10);
    else
        snprintf(label, size, "%llu B", whole);
}

// An axis of values from low to high, in steps that a reader can count.
struct Scale {
    double low, high, step;
};

Scale scale_of(double low, double high) {
    if (low > 0)
        low = 0;
    if (high <= low)
        high = low + 1;
    const double rough = (high - low) / 6;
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
    const double step = power * factors[factor];
    return {floor_of(low / step) * step, ceil_of(high / step) * step, step};
}

double y_at(const Scale &scale, double value, double top, double height) {
    return top + height - (value - scale.low) / (scale.high - scale.low) * height;
}

// The frame, grid and labels of the y axis, and the axis's name.
void y_axis(FILE *out, const Scale &scale, double top, double height, const char *label) {
    // The scale's ends are whole steps: the quotient is a whole number, give or take.
    const int ticks = static_cast<int>(floor_of((scale.high - scale.low) / scale.step + 0.25));
    for (int at = 0; at <= ticks; at++) {
        const double tick = scale.low + at * scale.step;
        const double y = y_at(scale, tick, top, height);
        fprintf(out,
                "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n"
                "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n",
                plot_left, y, plot_left + plot_width, y, magnitude(tick) < 1e-9 ? "#555" : "#ddd",
                plot_left - 6, y + 4, magnitude(tick) < 1e-9 ? 0.0 : tick);
    }
    fprintf(out,
            "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
            "stroke=\"#555\"/>\n",
            plot_left, top, plot_width, height);
    fprintf(out, "<text transform=\"translate(%.1f,%.1f) rotate(-90)\" text-anchor=\"middle\">",
            plot_left - 52, top + height / 2);
    escaped(out, label);
    fputs("</text>\n", out);
}

// The chart's title, the first line of which names it; returns the plot's top.
double chart_title(Page *page, const char *title) {
    text_lines(page->out, plot_left, page->top + 16, "font-size=\"14\" font-weight=\"bold\"",
               title);
    return page->top + 16 + line_height * lines_of(title) + 6;
}

void marker(FILE *out, int style, double x, double y) {
    fprintf(out, "<path d=\"%s\" transform=\"translate(%.1f,%.1f)\"/>", markers[style], x, y);
}

void curves_legend(FILE *out, const Curves &curves, double top) {
    for (int at = 0; at < curves.count; at++) {
        const Series &series = curves.series[at];
        const double y = top + 10 + at * 18;
        fprintf(out,
                "<g class=\"legend\" fill=\"%s\" stroke=\"%s\"><line x1=\"%.1f\" y1=\"%.1f\" "
                "x2=\"%.1f\" y2=\"%.1f\" stroke-width=\"2\"%s/>",
                colours[series.style], colours[series.style], legend_left, y, legend_left + 32, y,
                dashes[series.dash]);
        marker(out, series.style, legend_left + 16, y);
        fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" fill=\"#000\" stroke=\"none\">", legend_left + 40,
                y + 4);
        escaped(out, series.allocator);
        fputs(" ", out);
        escaped(out, series.probe);
        fputs("</text></g>\n", out);
    }
}

// One curve: its line, broken where a point is missing, and its markers,
// each with the figure it stands for as its tooltip.
void curve(FILE *out, const Series &series, const Scale &scale, double top, double low,
           double high) {
    const auto x_at = [&](double bytes) {
        return plot_left + (log2_of(bytes) - low) / (high - low) * plot_width;
    };
    // The attributes name the series for whoever reads the document itself.
    fputs("<g class=\"series\" data-allocator=\"", out);
    escaped(out, series.allocator);
    fputs("\" data-probe=\"", out);
    escaped(out, series.probe);
    fprintf(out, "\" fill=\"%s\" stroke=\"%s\">\n<path fill=\"none\" stroke-width=\"2\"%s d=\"",
            colours[series.style], colours[series.style], dashes[series.dash]);
    bool drawing = false;
    for (int at = 0; at < series.count; at++) {
        const Point &point = series.points[at];
        if (std::isnan(point.y)) {
            drawing = false;
            continue;
        }
        fprintf(out, "%s%.1f,%.1f", drawing ? " L" : " M", x_at(point.x),
                y_at(scale, point.y, top, curves_height));
        drawing = true;
    }
    fputs("\"/>\n", out);
    for (int at = 0; at < series.count; at++) {
        const Point &point = series.points[at];
        if (std::isnan(point.y))
            continue;
        char size[24];
        size_label(point.x, size, sizeof size);
        fputs("<g>", out);
        marker(out, series.style, x_at(point.x), y_at(scale, point.y, top, curves_height));
        fputs("<title>", out);
        escaped(out, series.allocator);
        fprintf(out, " ");
        escaped(out, series.probe);
        fprintf(out, ", %s: %.0f</title></g>\n", size, point.y);
    }
    fputs("</g>\n", out);
}

void draw_curves(Page *page, const Curves &curves) {
    FILE *out = page->out;
    const double top = chart_title(page, curves.title);
    double low = HUGE_VAL, high = -HUGE_VAL, least = HUGE_VAL, most = -HUGE_VAL;
    for (int at = 0; at < curves.count; at++)
        for (int point = 0; point < curves.series[at].count; point++) {
            const Point &p = curves.series[at].points[point];
            low = least_of(low, floor_of(log2_of(p.x)));
            high = most_of(high, ceil_of(log2_of(p.x)));
            if (!std::isnan(p.y)) {
                least = least_of(least, p.y);
                most = most_of(most, p.y);
            }
        }
    if (!(high > low)) {
        low = 0;
        high = 1;
    }
    const Scale scale = scale_of(std::isinf(least) ? 0 : least, std::isinf(most) ? 1 : most);
    y_axis(out, scale, top, curves_height, curves.y_label);
    // Every power of two, labelled every other one where they crowd.
    const int every = high - low > 12 ? 2 : 1;
    for (int power = static_cast<int>(low); power <= static_cast<int>(high); power++) {
        const double x = plot_left + (power - low) / (high - low) * plot_width;
        fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#eee\"/>\n", x,
                top, x, top + curves_height);
        if ((power - static_cast<int>(low)) % every != 0)
            continue;
        char label[24];
        size_label(static_cast<double>(1ULL << power), label, sizeof label);
        fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", x,
                top + curves_height + 16, label);
    }
    fprintf(out,
            "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">block size, bytes "
            "(logarithmic: each line is twice the one before)</text>\n",
            plot_left + plot_width / 2, top + curves_height + 36);
    for (int at = 0; at < curves.count; at++)
        curve(out, curves.series[at], scale, top, low, high);
    curves_legend(out, curves, top);
    page->top = top + curves_height + 60;
}

double widest(const char *const *texts, int count) {
    size_t most = 0;
    for (int at = 0; at < count; at++)
        most = std::max(most, strlen(texts[at]));
    return static_cast<double>(most) * char_width;
}

void bar(FILE *out, int style, double x, double y, double width, double height) {
    fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>", x, y,
            width, height, colours[style]);
    if (*patterns[style] != '\0')
        fprintf(out,
                "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                "fill=\"url(#pattern-%d)\"/>",
                x, y, width, height, style);
}

void draw_bars(Page *page, const Bars &bars) {
    FILE *out = page->out;
    const double top = chart_title(page, bars.title);
    double least = 0, most = 0;
    for (int at = 0; at < bars.group_count * bars.allocator_count; at++)
        if (!std::isnan(bars.values[at])) {
            least = least_of(least, bars.values[at]);
            most = most_of(most, bars.values[at]);
        }
    const Scale scale = scale_of(least, most);
    y_axis(out, scale, top, bars_height, bars.y_label);
    const double group_width = plot_width / std::max(bars.group_count, 1);
    const double bar_width = group_width * 0.8 / std::max(bars.allocator_count, 1);
    const double zero = y_at(scale, 0, top, bars_height);
    for (int allocator = 0; allocator < bars.allocator_count; allocator++) {
        const int style = allocator % style_count;
        fprintf(out, "<g class=\"series\" data-allocator=\"");
        escaped(out, bars.allocators[allocator]);
        fputs("\">\n", out);
        for (int group = 0; group < bars.group_count; group++) {
            const double value = bars.values[group * bars.allocator_count + allocator];
            if (std::isnan(value))
                continue;
            const double x =
                plot_left + group * group_width + group_width * 0.1 + allocator * bar_width;
            const double y = y_at(scale, value, top, bars_height);
            fputs("<g>", out);
            bar(out, style, x, least_of(y, zero), bar_width, magnitude(zero - y));
            // The figure itself, where the bar is wide enough to carry it.
            if (bar_width >= 26)
                fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%.0f</text>",
                        x + bar_width / 2, least_of(y, zero) - 4, value);
            fputs("<title>", out);
            escaped(out, bars.allocators[allocator]);
            fputs(", ", out);
            escaped(out, bars.groups[group]);
            fprintf(out, ": %.0f</title></g>\n", value);
        }
        fputs("</g>\n", out);
    }
    // The groups' names, slanted so that long ones fit under narrow groups.
    for (int group = 0; group < bars.group_count; group++) {
        const double x = plot_left + (group + 0.5) * group_width;
        fprintf(out, "<text transform=\"translate(%.1f,%.1f) rotate(-35)\" text-anchor=\"end\">", x,
                top + bars_height + 14);
        escaped(out, bars.groups[group]);
        fputs("</text>\n", out);
    }
    for (int allocator = 0; allocator < bars.allocator_count; allocator++) {
        const double y = top + 10 + allocator * 18;
        fputs("<g class=\"legend\">", out);
        bar(out, allocator % style_count, legend_left, y - 7, 14, 14);
        fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">", legend_left + 20, y + 4);
        escaped(out, bars.allocators[allocator]);
        fputs("</text></g>\n", out);
    }
    // The slanted names reach down by sin 35° of their width and a line's height.
    page->top = top + bars_height + 34 + widest(bars.groups, bars.group_count) * 0.62;
    if (bars.note != nullptr) {
        text_lines(out, plot_left, page->top, "font-style=\"italic\"", bars.note);
        page->top += line_height * lines_of(bars.note) + 6;
    }
}

// How wide the page must be for the legends' longest name.
double page_width_for(const Picture &picture) {
    double legend = 0;
    for (int chart = 0; chart < picture.curve_count; chart++)
        for (int at = 0; at < picture.curves[chart].count; at++) {
            const Series &series = picture.curves[chart].series[at];
            legend = most_of(
                legend, static_cast<double>(strlen(series.allocator) + strlen(series.probe) + 1) *
                                char_width +
                            40);
        }
    for (int chart = 0; chart < picture.bar_count; chart++)
        legend = most_of(
            legend,
            widest(picture.bars[chart].allocators, picture.bars[chart].allocator_count) + 20);
    return most_of(page_width, legend_left + legend + 20);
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
    Page page = {scratch, 100};
    for (int chart = 0; chart < picture.curve_count; chart++)
        draw_curves(&page, picture.curves[chart]);
    for (int chart = 0; chart < picture.bar_count; chart++)
        draw_bars(&page, picture.bars[chart]);
    const bool drawn = fclose(scratch) == 0;
    const double width = page_width_for(picture);
    fprintf(out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
            "viewBox=\"0 0 %.0f %.0f\" font-family=\"DejaVu Sans, Verdana, sans-serif\" "
            "font-size=\"11\">\n<title>",
            width, page.top + 10, width, page.top + 10);
    escaped(out, picture.title);
    fputs("</title>\n<defs>\n", out);
    for (int style = 0; style < style_count; style++)
        if (*patterns[style] != '\0')
            fprintf(out,
                    "<pattern id=\"pattern-%d\" width=\"6\" height=\"6\" "
                    "patternUnits=\"userSpaceOnUse\"><path d=\"%s\" stroke=\"#000\" "
                    "stroke-opacity=\"0.5\" stroke-width=\"1.2\" stroke-linecap=\"round\"/>"
                    "</pattern>\n",
                    style, patterns[style]);
    fprintf(out, "</defs>\n<rect width=\"100%%\" height=\"100%%\" fill=\"#fff\"/>\n");
    text_lines(out, plot_left, 30, "font-size=\"18\" font-weight=\"bold\"", picture.title);
    text_lines(out, plot_left, 52, "font-size=\"12\"", picture.command);
    const Machine &machine = picture.machine;
    char facts[256];
    snprintf(facts, sizeof facts, "%s, %s, pages of %ld bytes, transparent huge pages: %s",
             machine.kernel, machine.libc, machine.page_size, machine.huge_pages);
    text_lines(out, plot_left, 72, "font-size=\"12\"", facts);
    if (drawn)
        fwrite(charts, 1, charts_size, out);
    free(charts);
    fputs("</svg>\n", out);
    return drawn && fflush(out) == 0 && ferror(out) == 0;
}
