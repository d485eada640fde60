// The logs list's layout with 1000 long entries (bench_log_layout.py prints the figures as
// ratios): what scrolling by a page and one arriving entry cost the list, before and after
// long lines wrapped.
//   before: rows of one fixed height whose text is cut with an ellipsis; a page of scrolling
//           finds its first row by division and measures each row it draws once (the ellipsis);
//           an arrival only adds a row.
//   after:  rows as tall as their wrapped text (shell/views/log_layout.h); a page of scrolling
//           finds its first row in the kept row places and measures and wraps each row it
//           draws; an arrival measures the one new row.
//   uncached: the same wrapping with every row measured again at each change, the cost the
//           kept heights avoid.
// Text is measured by a stand-in for the font: every character 7 pixels, with a little work
// per character, as a font's advance table lookup.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "shell/views/log_layout.h"
#include "shell/views/logs_view_model.h"

namespace {

using namespace valdry;
using namespace valdry::shell::views;

constexpr int kEntries = 1000;
constexpr int kLongLength = 400;  // characters of message and attributes together
constexpr int kViewHeight = 540;  // the list's height in the 900×600 window
constexpr int kTextWidth = 700;   // what the text wraps in
constexpr int kFixedRow = 19;     // the list view's row height before

class FontStandIn : public TextMeasure {
 public:
  void Extents(std::u16string_view text, std::vector<int>& ends) override {
    int x = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      x += advances_[text[i] & 0x7F];
      ends[i] = x;
    }
  }
  int advances_[128] = {};
  FontStandIn() {
    for (int& advance : advances_) advance = 7;
  }
};

OrderedJson LongEntry(int seq) {
  std::string message = "action ok " + std::to_string(seq) + " ";
  while (message.size() < kLongLength / 2) message += "payload-chunk-" + std::to_string(seq);
  std::string attrs = "action=PlaceFile took=12ms path=";
  while (attrs.size() < kLongLength / 2) attrs += "C:/Users/ada/Documents/long/";
  return OrderedJson{{"time", 1.7e12 + seq},
                     {"level", "INFO"},
                     {"message", message},
                     {"attrs", attrs},
                     {"seq", seq}};
}

LogsViewModel FullModel() {
  LogsViewModel model([](std::int64_t) { return 0; });
  for (int seq = 1; seq <= kEntries; ++seq) model.OnEvent("log", LongEntry(seq));
  return model;
}

LogListMetrics Metrics(int width = kTextWidth) {
  LogListMetrics metrics;
  metrics.text_width = width;
  return metrics;
}

// Draws what a scroll position shows: each row's text measured, and wrapped when `wrap`.
int DrawRows(const LogsViewModel& model, FontStandIn& font, std::size_t first, std::size_t last,
             bool wrap) {
  std::vector<int> ends;
  int lines = 0;
  for (std::size_t row = first; row < last && row < model.RowCount(); ++row) {
    const LogRow shown = model.Row(row);
    const RowText text = RowTextOf(shown.message, shown.attrs);
    ends.resize(text.text.size());
    font.Extents(text.text, ends);
    lines += wrap ? static_cast<int>(WrapAnywhere(text.text, ends, kTextWidth).size()) : 1;
  }
  return lines;
}

// Draws what the wrapped list shows from content position `top` down.
int DrawWrapped(const LogsViewModel& model, FontStandIn& font, const LogListLayout& layout,
                int top) {
  return DrawRows(model, font, layout.RowAt(top), layout.RowAt(top + kViewHeight) + 1, true);
}

// Draws the wrapped rows at the bottom, as autoscroll shows them.
int DrawWrappedBottom(const LogsViewModel& model, FontStandIn& font, const LogListLayout& layout) {
  const int bottom = layout.ContentHeight();
  return DrawRows(model, font, layout.RowAt(bottom - kViewHeight), layout.RowCount(), true);
}

// Entries that keep arriving, each with the next sequence number.
class Arrivals {
 public:
  Arrivals() {
    for (int i = 0; i < 64; ++i) entries_.push_back(LongEntry(i));
  }

  void AddTo(LogsViewModel& model) {
    OrderedJson entry = entries_[static_cast<std::size_t>(seq_ % 64)];
    entry["seq"] = ++seq_;
    model.OnEvent("log", entry);
  }

 private:
  std::vector<OrderedJson> entries_;
  int seq_ = kEntries;
};

// Switches `width` between kTextWidth and `other` and lays out every row again at it.
void Relayout(LogListLayout& layout, const LogsViewModel& model, FontStandIn& font, int& width,
              int other) {
  width = width == kTextWidth ? other : kTextWidth;
  layout.SetMetrics(Metrics(width));
  layout.Sync(model, font);
}

void BM_ScrollBefore(benchmark::State& state) {
  const LogsViewModel model = FullModel();
  FontStandIn font;
  const int content = kFixedRow * kEntries;
  int scroll = 0;
  for (auto _ : state) {
    scroll = (scroll + kViewHeight) % (content - kViewHeight);
    const std::size_t first = static_cast<std::size_t>(scroll / kFixedRow);
    const std::size_t last = static_cast<std::size_t>((scroll + kViewHeight) / kFixedRow + 1);
    benchmark::DoNotOptimize(DrawRows(model, font, first, last, false));
  }
}

void BM_ScrollAfter(benchmark::State& state) {
  const LogsViewModel model = FullModel();
  FontStandIn font;
  LogListLayout layout(Metrics());
  layout.Sync(model, font);
  int scroll = 0;
  for (auto _ : state) {
    scroll = (scroll + kViewHeight) % (layout.ContentHeight() - kViewHeight);
    benchmark::DoNotOptimize(DrawWrapped(model, font, layout, scroll));
  }
}

void BM_ScrollUncached(benchmark::State& state) {
  const LogsViewModel model = FullModel();
  FontStandIn font;
  LogListLayout layout(Metrics());
  int scroll = 0;
  int width = kTextWidth;
  for (auto _ : state) {
    Relayout(layout, model, font, width, kTextWidth + 1);  // every row measured
    scroll = (scroll + kViewHeight) % (layout.ContentHeight() - kViewHeight);
    benchmark::DoNotOptimize(DrawWrapped(model, font, layout, scroll));
  }
}

// One arrival at the cap (the oldest drops out), then the rows at the bottom drawn, as
// autoscroll shows them.
void BM_AppendBefore(benchmark::State& state) {
  LogsViewModel model = FullModel();
  FontStandIn font;
  Arrivals arrivals;
  for (auto _ : state) {
    arrivals.AddTo(model);
    const std::size_t count = model.RowCount();
    benchmark::DoNotOptimize(
        DrawRows(model, font, count - kViewHeight / kFixedRow - 1, count, false));
  }
}

void BM_AppendAfter(benchmark::State& state) {
  LogsViewModel model = FullModel();
  FontStandIn font;
  LogListLayout layout(Metrics());
  layout.Sync(model, font);
  Arrivals arrivals;
  for (auto _ : state) {
    arrivals.AddTo(model);
    layout.Sync(model, font);
    benchmark::DoNotOptimize(DrawWrappedBottom(model, font, layout));
  }
}

void BM_AppendUncached(benchmark::State& state) {
  LogsViewModel model = FullModel();
  FontStandIn font;
  LogListLayout layout(Metrics());
  Arrivals arrivals;
  int width = kTextWidth;
  for (auto _ : state) {
    arrivals.AddTo(model);
    Relayout(layout, model, font, width, kTextWidth + 1);
    benchmark::DoNotOptimize(DrawWrappedBottom(model, font, layout));
  }
}

// A change of width: every row measured again.
void BM_ResizeAfter(benchmark::State& state) {
  const LogsViewModel model = FullModel();
  FontStandIn font;
  LogListLayout layout(Metrics());
  int width = kTextWidth;
  for (auto _ : state) {
    Relayout(layout, model, font, width, kTextWidth - 50);
    benchmark::DoNotOptimize(layout.ContentHeight());
  }
}

BENCHMARK(BM_ScrollBefore);
BENCHMARK(BM_ScrollAfter);
BENCHMARK(BM_ScrollUncached);
BENCHMARK(BM_AppendBefore);
BENCHMARK(BM_AppendAfter);
BENCHMARK(BM_AppendUncached);
BENCHMARK(BM_ResizeAfter);

}  // namespace

BENCHMARK_MAIN();
