// Parse + serialise of the URLs the shell handles most: page navigations, its own app origin,
// deep links, and relative references resolved against the page.
#include <benchmark/benchmark.h>

#include <string_view>

#include "base/form_urlencoded.h"
#include "base/url.h"

namespace {

// Each round parses the text anew and builds its href, so the time covers both steps;
// DoNotOptimize keeps the serialised string from being dropped as unused.
void parse_and_serialise(benchmark::State& state, std::string_view input) {
    for (auto _ : state) {
        auto url = tavro::Url::parse(input);
        benchmark::DoNotOptimize(url->href());
    }
}

void BM_UrlParseHttps(benchmark::State& state) {
    parse_and_serialise(state,
                        "https://www.example.com/docs/2024/report.html?lang=en&page=3#summary");
}
BENCHMARK(BM_UrlParseHttps);

void BM_UrlParseAppOrigin(benchmark::State& state) {
    parse_and_serialise(state, "app://localhost/channel/");
}
BENCHMARK(BM_UrlParseAppOrigin);

void BM_UrlParseDeepLink(benchmark::State& state) {
    parse_and_serialise(state, "tavro://docs?id=abc");
}
BENCHMARK(BM_UrlParseDeepLink);

void BM_UrlParseRelative(benchmark::State& state) {
    const auto base = tavro::Url::parse("https://www.example.com/docs/2024/report.html?lang=en");
    for (auto _ : state) {
        auto url = tavro::Url::parse("../images/chart.png?v=2", *base);
        benchmark::DoNotOptimize(url->href());
    }
}
BENCHMARK(BM_UrlParseRelative);

void BM_UrlParseIdn(benchmark::State& state) {
    // The host holds non-ASCII UTF-8 bytes; the literal is split after the escape because a
    // following "c" would otherwise be read as part of the hex escape.
    parse_and_serialise(state,
                        "https://b\xC3\xBC"
                        "cher.example/");
}
BENCHMARK(BM_UrlParseIdn);

void BM_UrlOrigin(benchmark::State& state) {
    // Parsed once, so the loop times origin() alone, here with a non-default port.
    const auto url = tavro::Url::parse("https://www.example.com:8443/a/b?c");
    for (auto _ : state) benchmark::DoNotOptimize(url->origin());
}
BENCHMARK(BM_UrlOrigin);

void BM_FormUrlencodedParse(benchmark::State& state) {
    for (auto _ : state) {
        // The input mixes a percent-encoded pair, a plus, a key with no "=" and a malformed escape
        // "%zz", so those paths are timed along with the plain pairs.
        benchmark::DoNotOptimize(
            tavro::parse_form_urlencoded("id=abc&name=J%C3%BCrgen+M&flag&x=%zz"));
    }
}
BENCHMARK(BM_FormUrlencodedParse);

}  // namespace
