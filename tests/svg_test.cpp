// The pictures: documents that any XML reader takes, laid out so that no
// text meets another or leaves its chart and every bar says what it stands
// for; first as written in-process, then as memkit draws them from the real
// probes, alone and beside other allocators, whole and an experiment at a
// time.
#include "experiments.h"
#include "process.h"
#include "svg.h"
#include "xml.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string svg_of(const Picture &picture, bool *written = nullptr) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    const bool ok = write_svg(out, picture);
    fclose(out);
    std::string document(text, size);
    free(text);
    if (written != nullptr)
        *written = ok;
    return document;
}

std::vector<Element> elements_of(const std::string &document) {
    std::vector<Element> elements;
    const std::string error = read_xml(document, &elements);
    EXPECT_EQ(error, "") << document;
    return elements;
}

double number(const Element &element, const std::string &name) {
    const auto found = element.attributes.find(name);
    return found == element.attributes.end() ? NAN : strtod(found->second.c_str(), nullptr);
}

bool has_class(const Element &element, const std::string &kind) {
    const auto found = element.attributes.find("class");
    return found != element.attributes.end() && found->second == kind;
}

// Where a text lies, by no renderer: each character 0.6 of the font size
// wide, 0.65 bold, which DejaVu Sans's letters are on average at most; from
// 0.8 of the size above its baseline to 0.25 below.
struct Box {
    double left, top, right, bottom;
    std::string text;
};

size_t characters(const std::string &text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

Box box_of(const std::vector<Element> &elements, size_t at) {
    const Element &text = elements[at];
    const std::string content = text_within(elements, at);
    const double size = strtod(inherited(elements, at, "font-size").c_str(), nullptr);
    const bool bold = inherited(elements, at, "font-weight") == "bold";
    const double width = static_cast<double>(characters(content)) * size * (bold ? 0.65 : 0.6);
    const std::string anchor = inherited(elements, at, "text-anchor");
    const double x = number(text, "x"), y = number(text, "y");
    const double left = anchor == "middle" ? x - width / 2 : anchor == "end" ? x - width : x;
    return {left, y - 0.8 * size, left + width, y + 0.25 * size, content};
}

std::string described(const Box &box) {
    std::ostringstream text;
    text << '"' << box.text << "\" at " << box.left << ".." << box.right << ", " << box.top << ".."
         << box.bottom;
    return text.str();
}

bool inside(const Box &box, double left, double top, double right, double bottom) {
    return box.left >= left - 0.5 && box.right <= right + 0.5 && box.top >= top - 0.5 &&
           box.bottom <= bottom + 0.5;
}

std::string which(const std::string &allocator, const std::string &group) {
    std::string both = allocator;
    both += ", ";
    both += group;
    return both;
}

// A straight piece of a curve.
struct Segment {
    double x0, y0, x1, y1;
};

// The pieces of a path drawn with M and L alone, added to segments; false
// for a path of anything else.
bool segments_of(const std::string &path, std::vector<Segment> *segments) {
    std::istringstream steps(path);
    std::string step;
    double x = NAN, y = NAN;
    while (steps >> step) {
        const char *x_text = step.c_str() + 1;
        char *end = nullptr;
        const double to_x = strtod(x_text, &end);
        if ((step[0] != 'M' && step[0] != 'L') || end == x_text || *end != ',')
            return false;
        const char *y_text = end + 1;
        const double to_y = strtod(y_text, &end);
        if (end == y_text || *end != '\0')
            return false;
        if (step[0] == 'L')
            segments->push_back({x, y, to_x, to_y});
        x = to_x;
        y = to_y;
    }
    return true;
}

// Whether the segment runs through the box, less half a pixel on each side,
// by Liang and Barsky's clipping.
bool crosses(const Segment &segment, const Box &box) {
    const double dx = segment.x1 - segment.x0, dy = segment.y1 - segment.y0;
    const double edges[4][2] = {{-dx, segment.x0 - (box.left + 0.5)},
                                {dx, (box.right - 0.5) - segment.x0},
                                {-dy, segment.y0 - (box.top + 0.5)},
                                {dy, (box.bottom - 0.5) - segment.y0}};
    double from = 0, to = 1;
    for (const auto &[toward, room] : edges) {
        if (toward == 0) {
            if (room < 0)
                return false;
            continue;
        }
        const double at = room / toward;
        if (toward < 0)
            from = std::max(from, at);
        else
            to = std::min(to, at);
        if (from > to)
            return false;
    }
    return true;
}

// What keeps a document from being read at a glance: a text that meets
// another or a curve, that leaves its chart or the page, or is turned; a bar
// without its mark, a row or an allocator without its bar; hatching; a unit
// spelled kB.
std::vector<std::string> faults_of(const std::string &document) {
    std::vector<std::string> faults;
    std::vector<Element> elements;
    const std::string error = read_xml(document, &elements);
    if (!error.empty() || elements.empty())
        return {"not well-formed: " + error};
    const double width = number(elements[0], "width"), height = number(elements[0], "height");
    std::vector<Box> boxes;
    std::vector<Segment> curves;
    std::map<int, std::set<std::string>> groups, allocators; // of each chart
    std::map<int, std::set<std::pair<std::string, std::string>>> bars;
    for (size_t at = 0; at < elements.size(); at++) {
        const Element &element = elements[at];
        if (element.name == "pattern")
            faults.push_back("hatching: a pattern");
        if (element.attributes.count("transform") != 0 && element.name == "text")
            faults.push_back("a turned text: " + text_within(elements, at));
        const int chart = around(elements, at, "chart");
        if (has_class(element, "bar")) {
            std::string mark;
            for (size_t inner = at + 1; inner < elements.size(); inner++)
                if (elements[inner].parent == static_cast<int>(at) &&
                    elements[inner].name == "text")
                    mark += text_within(elements, inner);
            const std::string group = element.attributes.at("data-group");
            const std::string allocator = element.attributes.at("data-allocator");
            if (mark.empty())
                faults.push_back("a bar without its mark: " + which(allocator, group));
            if (!bars[chart].insert({group, allocator}).second)
                faults.push_back("two bars for " + which(allocator, group));
            allocators[chart].insert(allocator);
        }
        if (element.name == "path" && !segments_of(element.attributes.at("d"), &curves))
            faults.push_back("a path of more than M and L: " + element.attributes.at("d"));
        if (element.name != "text")
            continue;
        const Box box = box_of(elements, at);
        if (box.text.find(" kB") != std::string::npos || box.text.find("kB,") != std::string::npos)
            faults.push_back("kB, not KiB: " + box.text);
        if (has_class(element, "group"))
            groups[chart].insert(box.text);
        if (!inside(box, 0, 0, width, height))
            faults.push_back("off the page: " + described(box));
        if (chart != -1) {
            // The chart's bounds are the last rectangle in it.
            const Element *bounds = nullptr;
            for (size_t inner = static_cast<size_t>(chart) + 1; inner < elements.size(); inner++)
                if (elements[inner].parent == chart && has_class(elements[inner], "bounds"))
                    bounds = &elements[inner];
            if (bounds == nullptr)
                faults.push_back("a chart without its bounds");
            else if (!inside(box, number(*bounds, "x"), number(*bounds, "y"),
                             number(*bounds, "x") + number(*bounds, "width"),
                             number(*bounds, "y") + number(*bounds, "height")))
                faults.push_back("out of its chart: " + described(box));
        }
        for (const Box &other : boxes)
            if (box.left < other.right - 0.5 && other.left < box.right - 0.5 &&
                box.top < other.bottom - 0.5 && other.top < box.bottom - 0.5)
                faults.push_back("overlap: " + described(box) + " and " + described(other));
        boxes.push_back(box);
    }
    for (const Box &box : boxes)
        if (std::any_of(curves.begin(), curves.end(),
                        [&](const Segment &segment) { return crosses(segment, box); }))
            faults.push_back("a curve across " + described(box));
    for (const auto &[chart, names] : groups)
        for (const std::string &group : names)
            for (const std::string &allocator : allocators[chart])
                if (bars[chart].count({group, allocator}) == 0)
                    faults.push_back("no bar for " + which(allocator, group));
    return faults;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

Machine machine() {
    Machine m{};
    snprintf(m.kernel, sizeof m.kernel, "Linux 6.1");
    snprintf(m.libc, sizeof m.libc, "glibc 2.36");
    m.page_size = 4096;
    snprintf(m.huge_pages, sizeof m.huge_pages, "madvise");
    return m;
}

// Blocks of 16 B to 4 MiB, with both sides of 131049 B among them.
std::vector<Point> sweep(double share) {
    std::vector<Point> points;
    for (int power = 4; power <= 22; power++) {
        const auto block = static_cast<double>(1 << power);
        if (power == 17) {
            points.push_back({131048, share});
            points.push_back({131049, NAN});
        }
        points.push_back({block, share + block / 4194304});
    }
    return points;
}

struct Document {
    std::vector<Point> low = sweep(5), high = sweep(100);
    std::vector<Series> series;
    std::vector<Curves> curves;
    std::vector<const char *> groups = {"1 KiB blocks, freed all", "step 4 KiB, forked child",
                                        "4 threads, arena_max=1"};
    std::vector<const char *> allocators = {"glibc", "/opt/a&b <x>.so"};
    std::vector<int> styles = {0, 1};
    std::vector<Value> values = {{measured, 100, 0, nullptr},
                                 {measured, 0, 0, nullptr, "faults: 16384"},
                                 {below_null, -24, 0, nullptr},
                                 {too_little, 0, 0, nullptr},
                                 {measured, 250, 50, nullptr, "major faults: 1"},
                                 {not_applicable, 0, 0, "not the same call"}};
    Bars bars{"freed: what to look at",
              "64 MiB in blocks\nthen calloc",
              "Rss",
              shares,
              "LazyFree",
              groups.data(),
              3,
              allocators.data(),
              styles.data(),
              2,
              values.data(),
              "n/a: not the same call."};
    std::vector<Plot> plots;
    Picture picture{};

    Document() {
        // Above the panels' top, where it is drawn with its figure.
        high[0].y = 260;
        const int points = static_cast<int>(low.size());
        series = {{allocators[0], 0, "clean", low.data(), points},
                  {allocators[0], 0, "dirty", high.data(), points},
                  {allocators[1], 1, "clean", low.data(), points},
                  {allocators[1], 1, "dirty", high.data(), points}};
        curves.push_back(
            {"Resident", "how", "Rss", series.data(), 4, 2, 131049, "a mapping each from here"});
        curves.push_back({"Mapped", "how", "Size", series.data(), 4, 2, 0, nullptr});
        plots = {{&curves[0], nullptr}, {&curves[1], nullptr}, {nullptr, &bars}};
        picture = {"memkit: what the allocators make of 64 MiB", "memkit -a glibc -f svg",
                   machine(), plots.data(), 3};
    }
};

TEST(Svg, IsWellFormedWithASeriesForEachAllocatorAndProbe) {
    const Document d;
    bool written = false;
    const std::string document = svg_of(d.picture, &written);
    EXPECT_TRUE(written);
    const std::vector<Element> elements = elements_of(document);
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements[0].name, "svg");
    EXPECT_EQ(elements[0].attributes.at("xmlns"), "http://www.w3.org/2000/svg");
    std::map<std::string, int> series, bars;
    for (const Element &element : elements) {
        if (has_class(element, "series"))
            series[element.attributes.at("data-allocator") + "|" +
                   element.attributes.at("data-probe")]++;
        if (has_class(element, "bar"))
            bars[element.attributes.at("data-allocator")]++;
    }
    const std::map<std::string, int> expected = {{"glibc|clean", 2},
                                                 {"glibc|dirty", 2},
                                                 {"/opt/a&b <x>.so|clean", 2},
                                                 {"/opt/a&b <x>.so|dirty", 2}};
    EXPECT_EQ(series, expected);
    EXPECT_EQ(bars, (std::map<std::string, int>{{"glibc", 3}, {"/opt/a&b <x>.so", 3}}));
    // No coordinate is a number that a renderer cannot read.
    for (const char *bad : {"nan", "inf"})
        EXPECT_EQ(document.find(bad), std::string::npos) << bad;
    EXPECT_EQ(joined(faults_of(document)), "");
}

std::vector<std::string> texts_of(const std::string &document) {
    const std::vector<Element> elements = elements_of(document);
    std::vector<std::string> texts;
    for (size_t at = 0; at < elements.size(); at++)
        if (elements[at].name == "text")
            texts.push_back(text_within(elements, at));
    return texts;
}

// Every bar says what it stands for: its figure, with its lighter part; 0;
// or why it has none.
TEST(Svg, MarksEveryBarAndSaysTheRest) {
    const Document d;
    const std::vector<std::string> texts = texts_of(svg_of(d.picture));
    const char *facts = "Linux 6.1, glibc 2.36, pages of 4 KiB, transparent huge pages: madvise";
    for (const std::string wanted : {"memkit: what the allocators make of 64 MiB",
                                     "memkit -a glibc -f svg",
                                     facts,
                                     "Resident",
                                     "Mapped",
                                     "freed: what to look at",
                                     "64 MiB in blocks",
                                     "then calloc",
                                     "Rss, % of what was obtained",
                                     "Size, % of what was obtained",
                                     "1 KiB blocks, freed all",
                                     "16 B",
                                     "64 B",
                                     "4 MiB",
                                     "131048 B",
                                     "131049 B",
                                     "clean",
                                     "dirty",
                                     "a mapping each from here",
                                     "100 %",
                                     "0 %",
                                     "below null's (-24 KiB)",
                                     "n/a: too little obtained for a share",
                                     "0 %, faults: 16384",
                                     "250 % (LazyFree 50 %), major faults: 1",
                                     "n/a: not the same call",
                                     "n/a: not the same call.",
                                     "200 %",
                                     "/opt/a&b <x>.so",
                                     "16 B: \u2191260 %"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), wanted), texts.end()) << wanted;
}

// A share beyond the panels' top is said, with its size, on the panel's
// name line; one that prints as the top itself is drawn there and says no
// more.
TEST(Svg, SaysWhatLiesBeyondThePanelsTop) {
    for (const auto &[share, label] : {std::pair<double, const char *>{200.4, nullptr},
                                       {200.5, nullptr},
                                       {201, "16 B: \u2191201 %"},
                                       {1e6, "16 B: \u21911000000 %"}}) {
        SCOPED_TRACE(share);
        Document d;
        d.high[0].y = share;
        const std::string document = svg_of(d.picture);
        const std::vector<std::string> texts = texts_of(document);
        std::vector<std::string> beyond;
        std::copy_if(
            texts.begin(), texts.end(), std::back_inserter(beyond),
            [](const std::string &text) { return text.find("\u2191") != std::string::npos; });
        // Two allocators' panels, in each of two charts.
        EXPECT_EQ(beyond, label == nullptr ? std::vector<std::string>{}
                                           : std::vector<std::string>(4, label));
        EXPECT_EQ(joined(faults_of(document)), "");
    }
}

// The document of d's bar chart alone, one allocator's values in d.values.
std::string bars_alone(Document *d) {
    d->bars.allocator_count = 1;
    d->bars.values = d->values.data();
    d->plots = {{nullptr, &d->bars}};
    d->picture.plots = d->plots.data();
    d->picture.plot_count = 1;
    return svg_of(d->picture);
}

// A single allocator needs no names beside its bars.
TEST(Svg, NamesNoAllocatorBesideTheBarsOfOne) {
    Document d;
    d.values = {d.values[0], d.values[2], d.values[4]};
    const std::string document = bars_alone(&d);
    const std::vector<std::string> texts = texts_of(document);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "glibc"), 0);
    EXPECT_EQ(joined(faults_of(document)), "");
}

// A log axis as wide as a sanitized null's address space, where every tick's
// label would meet the next: the labels still stand apart.
TEST(Svg, SpacesTheLabelsOfAWideLogAxis) {
    Document d;
    d.bars.axis = kib_log;
    d.values = {{measured, 44, 0, nullptr},
                {measured, 20000, 0, nullptr},
                {measured, 100000000000, 0, nullptr}};
    const std::string document = bars_alone(&d);
    const std::vector<std::string> texts = texts_of(document);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "10"), texts.end());
    EXPECT_EQ(joined(faults_of(document)), "");
}

// Each block size has a column of its own, in order, the threshold between
// the last size below it and the first from it on; a share goes up the
// panel, at most to its top.
TEST(Svg, GivesEachSizeAColumnAndMarksTheThreshold) {
    const Document d;
    const std::vector<Element> elements = elements_of(svg_of(d.picture));
    std::vector<std::vector<std::pair<double, double>>> dots; // of each series
    std::vector<double> thresholds;
    for (size_t at = 0; at < elements.size(); at++) {
        if (has_class(elements[at], "series"))
            dots.emplace_back();
        if (elements[at].name == "circle" && around(elements, at, "series") != -1)
            dots.back().emplace_back(number(elements[at], "cx"), number(elements[at], "cy"));
        if (has_class(elements[at], "threshold"))
            thresholds.push_back(number(elements[at], "x1"));
    }
    ASSERT_EQ(dots.size(), 8u);
    // The series are drawn the bands first: dirty, then clean.
    const auto &high = dots[0], &low = dots[1];
    // The missing point leaves one out: 19 powers of two and 131048.
    ASSERT_EQ(low.size(), 20u);
    for (size_t at = 1; at < low.size(); at++)
        EXPECT_GT(low[at].first, low[at - 1].first + 10) << "point " << at;
    EXPECT_LT(high[0].second, low[0].second) << "100 % is above 5 %";
    EXPECT_EQ(high[0].first, low[0].first);
    // 131048 is the 14th; 131049 is missing, but its column is there.
    ASSERT_EQ(thresholds.size(), 2u) << "one in each panel of the first chart";
    EXPECT_GT(thresholds[0], low[13].first);
    EXPECT_LT(thresholds[0], low[14].first);
    EXPECT_GT(low[14].first - low[13].first, 1.5 * (low[13].first - low[12].first));
}

// The checker itself: texts that meet, one off the page, and a bar with no
// mark are faults.
TEST(Svg, TheCheckerFindsOverlapsAndEmptyBars) {
    const std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" "
                             "height=\"100\" font-size=\"10\">";
    EXPECT_EQ(joined(faults_of(head + "<text x=\"10\" y=\"20\">abc</text>"
                                      "<text x=\"40\" y=\"20\">abc</text></svg>")),
              "");
    EXPECT_NE(joined(faults_of(head + "<text x=\"10\" y=\"20\">abcdef</text>"
                                      "<text x=\"40\" y=\"24\">abc</text></svg>")),
              "");
    EXPECT_NE(
        joined(faults_of(head + "<text x=\"100\" y=\"20\" text-anchor=\"middle\" "
                                "font-weight=\"bold\">a text far wider than the page that holds it"
                                "</text></svg>")),
        "");
    EXPECT_NE(joined(faults_of(head + "<g class=\"bar\" data-group=\"g\" data-allocator=\"a\">"
                                      "<rect/></g></svg>")),
              "");
    EXPECT_NE(joined(faults_of(head + "<g class=\"chart\"><text x=\"10\" y=\"80\">low</text>"
                                      "<rect class=\"bounds\" x=\"0\" y=\"0\" width=\"200\" "
                                      "height=\"50\"/></g></svg>")),
              "");
}

TEST(Svg, SaysWhenItCannotWrite) {
    FILE *full = fopen("/dev/full", "we");
    ASSERT_NE(full, nullptr);
    const Document d;
    EXPECT_FALSE(write_svg(full, d.picture));
    fclose(full);
}

// The reader the tests trust must refuse what a renderer would.
TEST(Xml, RefusesWhatIsNotWellFormed) {
    std::vector<Element> elements;
    EXPECT_EQ(read_xml("<?xml version=\"1.0\"?>\n<a x=\"1\"><b/>t &amp; &lt;</a>\n", &elements),
              "");
    for (const char *bad : {"", "<a>", "<a></b>", "<a><b></a></b>", "<a x=1/>",
                            "<a x=\"1\" x=\"2\"/>", "<a>&nope;</a>", "<a>a & b</a>", "<a/><b/>",
                            "<a x=\"<\"/>", "text<a/>", "<a><!-- open </a>", "<a x=\"1\"y=\"2\"/>"})
        EXPECT_NE(read_xml(bad, &elements), "") << bad;
}

// The pictures that memkit draws, each by one command: of one allocator and
// of four, whole, and of each experiment alone.  Drawn.ByMemkit draws them
// all at once into PICTURES, NAME.svg with memkit's errors in NAME.err, for
// the Pictures tests, which ctest runs after it, to read.
struct Drawing {
    std::string name;
    std::vector<std::string> options;
};

// A drawing by its name, where a test names it.
void PrintTo(const Drawing &drawing, std::ostream *out) {
    *out << drawing.name;
}

constexpr const char *four_allocators = "glibc,jemalloc,tcmalloc,mimalloc";

std::vector<Drawing> drawings() {
    std::vector<Drawing> all = {{"one", {"-f", "svg"}},
                                {"four", {"-a", four_allocators, "-f", "svg"}}};
    const Experiments experiments = all_experiments();
    for (int at = 0; at < experiments.count; at++)
        all.push_back(
            {experiments.first[at].name, {"-f", "svg", "-e", experiments.first[at].name}});
    return all;
}

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Drawn, ByMemkit) {
    mkdir(PICTURES, 0755);
    std::vector<std::pair<std::string, Running>> running;
    for (const Drawing &drawing : drawings()) {
        std::vector<std::string> argv = drawing.options;
        argv.insert(argv.begin(), MEMKIT);
        running.emplace_back(drawing.name, launch(argv));
    }
    for (auto &[name, started] : running) {
        const Outcome outcome = finish(started, 120);
        std::ofstream(std::string(PICTURES) + "/" + name + ".svg") << outcome.out;
        std::ofstream(std::string(PICTURES) + "/" + name + ".err")
            << (exited(outcome.status, 0) ? "" : "failed: " + describe(outcome.status) + "\n")
            << outcome.err;
    }
}

class Pictures : public testing::TestWithParam<Drawing> {};

// The titles of the charts that the table gives the experiment, in order.
std::vector<std::string> titles_of(const Experiment &experiment) {
    std::vector<std::string> titles;
    for (const Chart &chart : experiment.charts)
        if (chart.title != nullptr)
            titles.emplace_back(chart.title);
    return titles;
}

TEST_P(Pictures, ReadAtAGlance) {
    const Drawing &drawing = GetParam();
    const std::string base = std::string(PICTURES) + "/" + drawing.name;
    const std::string err = file_text(base + ".err");
    // Where the allocators are not installed, memkit cannot preload them.
    if (drawing.name == "four" && err.starts_with("failed") &&
        err.find(" is not installed: ") != std::string::npos)
        GTEST_SKIP() << err;
#ifdef SANITIZED
    // A sanitized probe takes no library preloaded before its runtime.
    if (drawing.name == "four")
        GTEST_SKIP() << "a sanitized probe cannot preload another allocator before its runtime";
#endif
    ASSERT_EQ(err.find("failed"), std::string::npos) << err;
    const std::string document = file_text(base + ".svg");
    EXPECT_EQ(joined(faults_of(document)), "");
    // The charts, each under its title from the table: all of them, less
    // those whose rows another shows and those left out; or the one
    // experiment's alone.
    const bool huge_pages = err.find("huge_pages left out") == std::string::npos;
    std::vector<std::string> expected;
    const Experiments experiments = all_experiments();
    for (int at = 0; at < experiments.count; at++) {
        const Experiment &experiment = experiments.first[at];
        const bool alone = drawing.name == experiment.name;
        const bool whole = drawing.name == "one" || drawing.name == "four";
        if ((whole && experiment.drawn_in == nullptr) || alone)
            for (const std::string &title : titles_of(experiment))
                if (huge_pages || !experiment.huge_pages)
                    expected.push_back(title);
    }
    const std::vector<Element> elements = elements_of(document);
    std::vector<std::string> titles;
    std::set<std::string> allocators;
    for (size_t at = 0; at < elements.size(); at++) {
        if (has_class(elements[at], "chart"))
            titles.push_back(elements[at].attributes.at("data-title"));
        if (has_class(elements[at], "bar") || has_class(elements[at], "series"))
            allocators.insert(elements[at].attributes.at("data-allocator"));
    }
    EXPECT_EQ(titles, expected);
    const std::set<std::string> glibc = {"glibc"};
    const std::set<std::string> four = {"glibc", "jemalloc", "tcmalloc", "mimalloc"};
    EXPECT_EQ(allocators, drawing.name == "four" ? four : glibc);
    // And a renderer takes it, where there is one.
    if (access("/usr/bin/rsvg-convert", X_OK) == 0) {
        const Outcome rendered =
            run({"/usr/bin/rsvg-convert", "-o", base + ".png", base + ".svg"}, {}, 60);
        EXPECT_TRUE(exited(rendered.status, 0)) << rendered.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Memkit, Pictures, testing::ValuesIn(drawings()),
                         [](const testing::TestParamInfo<Drawing> &info) {
                             return info.param.name;
                         });

} // namespace
