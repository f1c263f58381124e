// The pictures in-process: documents that any XML reader takes, with one
// series for each allocator and probe and the labels a reader needs.
#include "svg.h"
#include "xml.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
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

Machine machine() {
    Machine m{};
    snprintf(m.kernel, sizeof m.kernel, "Linux 6.1");
    snprintf(m.libc, sizeof m.libc, "glibc 2.36");
    m.page_size = 4096;
    snprintf(m.huge_pages, sizeof m.huge_pages, "madvise");
    return m;
}

// Blocks of 16 B to 4 MiB, with both sides of 128 KiB - 24 among them.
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
    std::vector<const char *> groups = {"1 KiB freed all", "1 KiB trimmed", "child wrote parent"};
    std::vector<const char *> allocators = {"glibc", "/opt/a&b <x>.so"};
    std::vector<double> values = {100, 0, -24, 3, 150, NAN};
    Bars bars{"freed: 64 MiB\nthen calloc",
              "Rss, % of what was obtained",
              groups.data(),
              3,
              allocators.data(),
              2,
              values.data(),
              "No bar: not the same call"};
    Picture picture{};

    Document() {
        const int points = static_cast<int>(low.size());
        series = {{allocators[0], 0, "clean", dashed, low.data(), points},
                  {allocators[0], 0, "dirty", solid, high.data(), points},
                  {allocators[1], 1, "clean", dashed, low.data(), points},
                  {allocators[1], 1, "dirty", solid, high.data(), points}};
        curves.push_back({"Resident", "Rss, % of what was obtained", series.data(), 4});
        curves.push_back({"Mapped", "Size, % of what was obtained", series.data(), 4});
        picture = {"memkit: what the allocators make of 64 MiB",
                   "memkit -a glibc -f svg",
                   machine(),
                   curves.data(),
                   2,
                   &bars,
                   1};
    }
};

std::vector<Element> elements_of(const std::string &document) {
    std::vector<Element> elements;
    const std::string error = read_xml(document, &elements);
    EXPECT_EQ(error, "") << document;
    return elements;
}

TEST(Svg, IsWellFormedWithOneSeriesPerAllocatorAndProbe) {
    const Document d;
    bool written = false;
    const std::string document = svg_of(d.picture, &written);
    EXPECT_TRUE(written);
    const std::vector<Element> elements = elements_of(document);
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements[0].name, "svg");
    EXPECT_EQ(elements[0].attributes.at("xmlns"), "http://www.w3.org/2000/svg");
    // Each chart of curves has one series for every allocator and probe; the
    // bars one for every allocator.
    std::map<std::string, int> series;
    for (const Element &element : elements)
        if (element.attributes.count("class") != 0 && element.attributes.at("class") == "series") {
            const auto probe = element.attributes.find("data-probe");
            series[element.attributes.at("data-allocator") + "|" +
                   (probe == element.attributes.end() ? "bars" : probe->second)]++;
        }
    const std::map<std::string, int> expected = {
        {"glibc|clean", 2},           {"glibc|dirty", 2},           {"glibc|bars", 1},
        {"/opt/a&b <x>.so|clean", 2}, {"/opt/a&b <x>.so|dirty", 2}, {"/opt/a&b <x>.so|bars", 1}};
    EXPECT_EQ(series, expected);
    // No coordinate is a number that a renderer cannot read.
    for (const char *bad : {"nan", "inf"})
        EXPECT_EQ(document.find(bad), std::string::npos) << bad;
}

TEST(Svg, HoldsTheTitlesAxesLegendAndMachine) {
    const Document d;
    const std::vector<Element> elements = elements_of(svg_of(d.picture));
    std::vector<std::string> texts;
    for (size_t at = 0; at < elements.size(); at++)
        if (elements[at].name == "text" || elements[at].name == "title")
            texts.push_back(text_within(elements, at));
    const auto has = [&](const std::string &wanted) {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string &text) {
            return text.find(wanted) != std::string::npos;
        });
    };
    for (const std::string wanted : {"memkit: what the allocators make of 64 MiB",
                                     "memkit -a glibc -f svg",
                                     "Resident",
                                     "Mapped",
                                     "freed: 64 MiB",
                                     "then calloc",
                                     "Rss, % of what was obtained",
                                     "Size, % of what was obtained",
                                     "block size, bytes",
                                     "16 B",
                                     "1 KiB",
                                     "4 MiB",
                                     "glibc clean",
                                     "/opt/a&b <x>.so dirty",
                                     "1 KiB freed all",
                                     "child wrote parent",
                                     "Linux 6.1",
                                     "glibc 2.36",
                                     "4096",
                                     "transparent huge pages: madvise",
                                     "No bar: not the same call"})
        EXPECT_TRUE(has(wanted)) << wanted;
}

// The points go left to right with the block size and up with the figure.
TEST(Svg, PlacesThePointsByBlockAndFigure) {
    const Document d;
    const std::vector<Element> elements = elements_of(svg_of(d.picture));
    std::vector<std::vector<double>> curves; // x, y of the path of each series
    for (size_t at = 0; at < elements.size(); at++)
        if (elements[at].name == "path" && elements[at].parent != -1 &&
            elements[static_cast<size_t>(elements[at].parent)].attributes.count("data-probe") &&
            elements[at].attributes.count("fill") && elements[at].attributes.at("fill") == "none") {
            std::vector<double> numbers;
            std::string d_attribute = elements[at].attributes.at("d");
            std::replace_if(
                d_attribute.begin(), d_attribute.end(),
                [](char c) { return c == 'M' || c == 'L' || c == ','; }, ' ');
            char *next = d_attribute.data();
            for (char *end = nullptr;; next = end) {
                const double value = strtod(next, &end);
                if (end == next)
                    break;
                numbers.push_back(value);
            }
            curves.push_back(numbers);
        }
    ASSERT_EQ(curves.size(), 8u);
    const std::vector<double> &low = curves[0], &high = curves[1];
    // The missing point leaves one out: 19 powers of two and 131048.
    ASSERT_EQ(low.size(), 40u);
    // 131048 and 131072 bytes are a fraction of a pixel apart.
    for (size_t at = 2; at < low.size(); at += 2)
        EXPECT_GE(low[at], low[at - 2]) << "point " << at / 2;
    EXPECT_GT(low[38], low[36]);
    EXPECT_GT(low[2], low[0]);
    EXPECT_LT(low[39], low[1]) << "the figure rises with the block";
    EXPECT_LT(high[1], low[1]) << "100 % is above 5 %";
    EXPECT_EQ(high[0], low[0]);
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

} // namespace
