// The page walk on its own: the Link header's next URL, the pairs each mode adds, and where
// each mode stops, without a server.
#include "nodes/http_common/http_pages.h"

#include <gtest/gtest.h>

#include "support/node_props.h"

namespace velmora::nodes::http_common {
namespace {

using json::Json;

std::vector<plan::Row> n_rows(std::size_t n) {
  std::vector<plan::Row> rows;
  for (std::size_t i = 0; i < n; ++i) {
    plan::Row row = plan::new_empty_row();
    plan::put_row_field(row, "i", plan::Value::integer(static_cast<std::int64_t>(i)));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string query_text(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) out += (out.empty() ? "" : "&") + name + "=" + value;
  return out;
}

// Walks pages of the given sizes while the walk asks for more; the query of each page asked.
std::vector<std::string> walk(Json props, std::vector<std::size_t> sizes, std::size_t* rows_out = nullptr) {
  PageWalk w(read_paging_settings(test::spec_of(std::move(props))));
  std::vector<std::string> asked;
  for (std::size_t size : sizes) {
    if (!w.more()) break;
    asked.push_back(query_text(w.page_query()));
    w.take_page(n_rows(size));
    if (rows_out) *rows_out += size;
  }
  return asked;
}

TEST(HttpPages, LinkNextTakesTheFirstNextPiece) {
  struct Case {
    const char* header;
    std::optional<std::string> next;
  };
  const Case cases[] = {
      {R"(<https://api.test/items?page=2>; rel="next", <https://api.test/items?page=9>; rel="last")",
       "https://api.test/items?page=2"},
      {R"(<https://a/1>; rel="prev", <https://a/3>; rel=next)", "https://a/3"},
      {R"(<https://a/1>; rel="last")", std::nullopt},
      {R"(<https://a/1>; rel="Next")", std::nullopt},
      // A next piece without a bracketed URL is passed over.
      {R"(rel="next" nothing, <https://a/2>; rel="next")", "https://a/2"},
      {R"(<relative/page2>; rel="next")", "relative/page2"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parse_link_next(c.header), c.next);
  }
}

TEST(HttpPages, PageAndOffsetStopAtAShortPage) {
  std::size_t rows = 0;
  EXPECT_EQ(walk({{"pagination", "page"}, {"pageSize", 2}}, {2, 2, 1, 9}, &rows),
            (std::vector<std::string>{"page=1&limit=2", "page=2&limit=2", "page=3&limit=2"}));
  EXPECT_EQ(rows, 5u);
  EXPECT_EQ(walk({{"pagination", "page"}, {"pageSize", "2"}, {"pageStart", 0}, {"limitParam", "per_page"},
                  {"pageParam", "p"}},
                 {2, 0}),
            (std::vector<std::string>{"p=0&per_page=2", "p=1&per_page=2"}));
  EXPECT_EQ(walk({{"pagination", "offset"}, {"pageSize", 50}}, {50, 50, 49, 50}),
            (std::vector<std::string>{"offset=0&limit=50", "offset=50&limit=50", "offset=100&limit=50"}));
  // maxPages ends a walk that would go on.
  EXPECT_EQ(walk({{"pagination", "offset"}, {"pageSize", 1}, {"maxPages", 2}}, {1, 1, 1}),
            (std::vector<std::string>{"offset=0&limit=1", "offset=1&limit=1"}));
  // Settings that are not unsigned numbers give the defaults.
  EXPECT_EQ(walk({{"pagination", "page"}, {"pageSize", -3}, {"pageStart", "x"}, {"maxPages", 1.5}}, {100, 3}),
            (std::vector<std::string>{"page=1&limit=100", "page=2&limit=100"}));
}

TEST(HttpPages, PageSizeZeroTakesTheDefault) {
  // Every answer would count as a full page, and the offset would never move.
  EXPECT_EQ(walk({{"pagination", "page"}, {"pageSize", 0}}, {5, 5, 0, 5}), (std::vector<std::string>{"page=1&limit=100"}));
  EXPECT_EQ(walk({{"pagination", "offset"}, {"pageSize", "0"}}, {5, 3, 0, 5}),
            (std::vector<std::string>{"offset=0&limit=100"}));
}

TEST(HttpPages, AWalkWithoutMaxPagesStopsAtTheCap) {
  PageWalk w(read_paging_settings(test::spec_of({{"pagination", "offset"}, {"pageSize", 1}})));
  std::uint64_t pages = 0;
  while (w.more()) {
    w.take_page(n_rows(1));
    ++pages;
  }
  EXPECT_EQ(pages, kDefaultPageCap);
  EXPECT_EQ(w.refusal(), "HTTP pagination: more than 1000 pages; set maxPages to read more");

  // A maxPages set higher is the limit, and reaching it is no error.
  PageWalk higher(read_paging_settings(test::spec_of({{"pagination", "offset"}, {"pageSize", 1}, {"maxPages", 1001}})));
  pages = 0;
  while (higher.more()) {
    higher.take_page(n_rows(1));
    ++pages;
  }
  EXPECT_EQ(pages, 1001u);
  EXPECT_EQ(higher.refusal(), "");
}

TEST(HttpPages, LinkAndUnknownModes) {
  PageWalk link(read_paging_settings(test::spec_of({{"pagination", "link"}})));
  EXPECT_EQ(query_text(link.page_query()), "");
  const auto linking = [](std::string header) {
    std::vector<plan::Row> page = n_rows(2);
    plan::put_row_field(page[0], "headers", plan::Value::json(Json{{"link", header}, {"x-other", "1"}}));
    return page;
  };
  // Targets are resolved against the URL that answered; a repeated one ends the walk.
  link.take_page(linking(R"(<http://h/next?b=2>; rel="next")"), "http://h/list?a=1");
  ASSERT_TRUE(link.more());
  EXPECT_EQ(link.next_url(), "http://h/next?b=2");
  link.take_page(linking(R"(<../up/3?c=3>; rel="next")"), "http://h/x/next?b=2");
  EXPECT_EQ(link.next_url(), "http://h/up/3?c=3");
  link.take_page(linking(R"(<?a=1>; rel="next")"), "http://h/list");
  EXPECT_FALSE(link.more());
  EXPECT_EQ(link.refusal(), "HTTP pagination: the next page's URL repeats one already followed");

  PageWalk ended(read_paging_settings(test::spec_of({{"pagination", "link"}})));
  ended.take_page(n_rows(1), "http://h/list");  // no headers field: no next page
  EXPECT_FALSE(ended.more());
  EXPECT_FALSE(ended.next_url());
  EXPECT_EQ(ended.refusal(), "");

  // An unrecognised mode fetches one page.
  EXPECT_EQ(walk({{"pagination", "pages"}}, {100, 100}), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace velmora::nodes::http_common
