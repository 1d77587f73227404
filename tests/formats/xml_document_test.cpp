// The XML element tree, its record and field paths, the event reader's refusals (hostile
// documents included), escaping and the well-formedness check.
#include "formats/xml_document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "formats/xml_reader.h"
#include "formats/xml_writing.h"

namespace velmora::formats {
namespace {

// A failed parse is recorded as a non-fatal failure with the parser's own error, and a
// default-constructed document is returned, so the calling test carries on.
XmlDocument read_doc(std::string_view text, bool trim = true) {
  auto doc = parse_xml_document(text, trim);
  EXPECT_TRUE(doc.ok()) << doc.error();
  return doc.ok() ? std::move(*doc) : XmlDocument{};
}

// Renders each element as its name, plus "#" and the id attribute when there is one: a book with
// id 1 gives "book#1", a catalog without an id gives "catalog". The order of the indices is kept,
// so comparisons check the order of selection too.
std::vector<std::string> names_of(const XmlDocument& doc, const std::vector<std::size_t>& elements) {
  std::vector<std::string> out;
  for (std::size_t e : elements) {
    std::string n = doc.elements[e].name;
    if (const std::string* id = doc.elements[e].attribute("id")) n += "#" + *id;
    out.push_back(n);
  }
  return out;
}

TEST(XmlDocumentReading, WhatReadsAndWhatFails) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The last case puts "]>" inside a quoted entity value and "] >" inside a comment; neither may
  // end the document type's internal subset early.
  const Case cases[] = {
      {"", false},
      {"  \n ", false},
      {"just text", false},
      {"<!-- only a comment -->", false},
      {"<a/>", true},
      {"<a><b></a>", false},            // end tag that does not match
      {"</a>", false},                  // end tag without an open element
      {"<a><b>x</b>", true},            // left open at the end: what was read stays
      {"<a>x & y</a>", false},          // a bare ampersand
      {"<a b=c/>", false},              // unquoted attribute
      {"<a b=\"<\"/>", false},          // '<' in an attribute value
      {"<a><![CDATA[x</a>", false},     // CDATA not closed
      {"<a>\xff</a>", false},           // invalid UTF-8
      {"<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"]>\"> <!-- ] > -->]><a>t</a>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_xml_document(c.text, true).ok(), c.ok);
  }
  // Accepting the unclosed document is not enough: the text of the closed child must still be
  // reachable from the root that was left open.
  XmlDocument open = read_doc("<a><b>x</b>");
  EXPECT_EQ(xml_element_text(open, open.root), "x");
}

TEST(XmlDocumentReading, HostileDocumentsAreRefusedOrLeftUnexpanded) {
  // Entities of a document type are never used: the reference stays as written.
  const std::string laughs =
      "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><l>&c;</l>";
  // Expanded, the reference would grow to 10 * 10 * 10 = 1000 letters; the four characters
  // expected below show that no level of it was replaced.
  XmlDocument doc = read_doc(laughs);
  EXPECT_EQ(xml_element_text(doc, doc.root), "&c;");
  // Nor is an external entity read.
  XmlDocument external = read_doc("<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><x>&e;</x>");
  EXPECT_EQ(xml_element_text(external, external.root), "&e;");
  // Nesting is bounded, with the reader's own error.
  std::string deep;
  // The loop runs to kMaxXmlDepth inclusive, so it opens one element more than the limit allows.
  for (std::size_t i = 0; i <= kMaxXmlDepth; ++i) deep += "<d>";
  auto refused = parse_xml_document(deep, true);
  ASSERT_FALSE(refused.ok());
  // The expected text spells out 256 instead of using kMaxXmlDepth, so the limit and this message
  // have to be changed together.
  EXPECT_NE(refused.error().find("nested deeper than 256 levels"), std::string::npos) << refused.error();
  std::string allowed;
  // Exactly the limit this time. The tags stay open, which the reader accepts, so depth is the
  // only thing being tested.
  for (std::size_t i = 0; i < kMaxXmlDepth; ++i) allowed += "<d>";
  allowed += "x";
  XmlDocument ok = read_doc(allowed);
  EXPECT_EQ(xml_element_text(ok, ok.root), "x");
  // So is the number of elements, which costs more as a tree than as text.
  EXPECT_TRUE(parse_xml_document("<r><e/><e/></r>", true, 3).ok());
  // The root counts towards the limit: one r and three e make four elements, while the document
  // above has exactly three and passes.
  auto too_many = parse_xml_document("<r><e/><e/><e/></r>", true, 3);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), "more than 3 elements");
}

TEST(XmlDocumentReading, TextPiecesReferencesAndAttributes) {
  // Each piece of text is trimmed by itself before joining: " 1 " and " 2 ", split by the child,
  // become "1" and "2", hence "12".
  XmlDocument trimmed = read_doc("<a> 1 <b/> 2 </a>", true);
  EXPECT_EQ(trimmed.elements[trimmed.root].text, "12");
  XmlDocument kept = read_doc("<a> 1 <b/> 2 </a>", false);
  EXPECT_EQ(kept.elements[kept.root].text, " 1  2 ");
  // Even for an untrimmed document xml_element_text strips the outer ends, but the two inner
  // spaces, one from each piece, remain.
  EXPECT_EQ(xml_element_text(kept, kept.root), "1  2");

  XmlDocument comment = read_doc("<a>x<!--c-->y</a>");
  EXPECT_EQ(xml_element_text(comment, comment.root), "xy");
  XmlDocument cdata = read_doc("<a><![CDATA[ <b> ]]></a>");
  EXPECT_EQ(xml_element_text(cdata, cdata.root), "<b>");
  // The first three references are decoded. The others stay as written: nbsp is not predefined in
  // XML, a hexadecimal reference needs a lowercase x, and character 0 is not allowed.
  XmlDocument refs = read_doc("<a>&amp;&#65;&#x42;&nbsp;&#X43;&#0;</a>");
  EXPECT_EQ(xml_element_text(refs, refs.root), "&AB&nbsp;&#X43;&#0;");
  // An element's own pieces come first and its children's text after them, so the result is "xzy"
  // and not the document order "xyz".
  XmlDocument order = read_doc("<a>x<b>y</b>z</a>");
  EXPECT_EQ(xml_element_text(order, order.root), "xzy");

  XmlDocument attrs = read_doc("<a xml:lang=\"it\" bad=\"x&foo;y\" tab=\"1\t2\r\n3\" k=\"1\" p:k=\"2\" q=\"&lt;&#x41;\"/>");
  const XmlElement& a = attrs.elements[attrs.root];
  EXPECT_EQ(*a.attribute("lang"), "it");
  // Attributes are stored under their local name, so a lookup with the prefix finds nothing.
  EXPECT_EQ(a.attribute("xml:lang"), nullptr);
  // An unknown reference empties the whole attribute value, unlike element text, where the
  // reference is kept.
  EXPECT_EQ(*a.attribute("bad"), "");
  // A tab becomes one space, and the pair "\r\n" also becomes one space, not two.
  EXPECT_EQ(*a.attribute("tab"), "1 2 3");
  // Without their prefixes k and p:k share one name, and the later one wins.
  EXPECT_EQ(*a.attribute("k"), "2");
  EXPECT_EQ(*a.attribute("q"), "<A");
}

TEST(XmlDocumentPaths, RecordSelection) {
  XmlDocument catalog = read_doc("<catalog v=\"1\"><book id=\"1\"/><other/><book id=\"2\"/></catalog>");
  struct Case {
    const char* path;
    std::vector<std::string> expected;
  };
  // The leading slash and the root's name may be left out, "[*]" changes nothing, and a path
  // without steps selects the root. A numeric position such as "[1]" is not supported as an index
  // and selects nothing.
  const Case cases[] = {
      {"/catalog/book", {"book#1", "book#2"}}, {"catalog/book", {"book#1", "book#2"}},
      {"/book", {"book#1", "book#2"}},         {"book[*]", {"book#1", "book#2"}},
      {"/catalog", {"catalog"}},               {"", {"catalog"}},
      {"//", {"catalog"}},                     {"/catalog/book[1]", {}},
      {"/catalog/nothing/book", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(names_of(catalog, select_flow_records(catalog, c.path, true)), c.expected);
  }

  // The last argument chooses how names compare: true uses local names, so a path with prefixes
  // matches nothing, and false uses names as written, so a path without them matches nothing.
  XmlDocument ns = read_doc("<ns:root><ns:item id=\"1\"/><ns:item id=\"2\"/></ns:root>");
  EXPECT_EQ(select_flow_records(ns, "/root/item", true).size(), 2u);
  EXPECT_EQ(select_flow_records(ns, "/ns:root/ns:item", true).size(), 0u);
  EXPECT_EQ(select_flow_records(ns, "/root/item", false).size(), 0u);
  EXPECT_EQ(select_flow_records(ns, "/ns:root/ns:item", false).size(), 2u);

  XmlDocument items = read_doc("<item id=\"r\"><item id=\"c\"/></item>");
  // The root matches before its child of the same name does, even for "/item/item", so the inner
  // element c is never selected.
  for (const char* path : {"item", "/item", "/item/item"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(names_of(items, select_flow_records(items, path, true)), std::vector<std::string>{"item#r"});
  }
  // A step that repeats the current element's name stays on that element when no such child
  // exists: the second b is absorbed and both c elements are found.
  XmlDocument repeated = read_doc("<a><b><c id=\"1\"/><c id=\"2\"/></b></a>");
  EXPECT_EQ(names_of(repeated, select_flow_records(repeated, "/a/b/b/c", true)),
            (std::vector<std::string>{"c#1", "c#2"}));
}

TEST(XmlDocumentPaths, FieldValues) {
  XmlDocument doc = read_doc(
      "<root version=\"9\"><item id=\"7\" code=\"c7\"><name>N</name><info code=\"i\"/><name>M</name></item>"
      "<code>top</code></root>");
  // at() throws on an empty selection, so a broken record path fails the test instead of reading
  // out of bounds.
  const std::size_t item = select_flow_records(doc, "/root/item", true).at(0);
  struct Case {
    const char* field;
    std::optional<std::string> expected;
  };
  // Relative fields start at the record, and the first of two name elements wins. An empty field
  // or "text()" gives the joined text of the record, "N" + "M". Absolute paths may also leave the
  // record, as "/root/code" does.
  const Case cases[] = {
      {"/root/item/@id", "7"}, {"/root/@version", "9"}, {"name", "N"},        {"name/text()", "N"},
      {"@code", "c7"},         {"info/@code", "i"},     {"missing", std::nullopt}, {"@nope", std::nullopt},
      {"", "NM"},              {"text()", "NM"},        {"/root/item", "NM"},   {"/root/item/name", "N"},
      {"/root/code", "top"},   {"/root/item[*]/@id", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // The record path is passed with "[*]" and a trailing slash on purpose; absolute fields
    // written without them must still be recognised as lying inside the record.
    EXPECT_EQ(resolve_field_value(doc, item, "/root/item[*]/", c.field, true), c.expected);
  }
  // With an empty record path the record is the root and absolute paths read from it.
  EXPECT_EQ(resolve_field_value(doc, doc.root, "", "/code", true), std::optional<std::string>("top"));

  // An absolute path outside the record prefers the record's own ancestor.
  XmlDocument groups = read_doc("<r><g n=\"1\"><i/><i/></g><g n=\"2\"><i/></g></r>");
  const auto records = select_flow_records(groups, "/r/g/i", true);
  ASSERT_EQ(records.size(), 3u);
  std::vector<std::optional<std::string>> got;
  // The first two i elements lie in group 1 and the third in group 2, so each record must read n
  // from its own g and not from the first one in the document.
  for (std::size_t r : records) got.push_back(resolve_field_value(groups, r, "/r/g/i", "/r/g/@n", true));
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"1", "1", "2"}));
  // Several candidates and none an ancestor: no value.
  XmlDocument twins = read_doc("<r><x><i/></x><g n=\"1\"/><g n=\"2\"/></r>");
  const std::size_t i = select_flow_records(twins, "/r/x/i", true).at(0);
  EXPECT_EQ(resolve_field_value(twins, i, "/r/x/i", "/r/g/@n", true), std::nullopt);
}

TEST(XmlEscaping, FiveCharactersOnly) {
  // An existing "&lt;" is treated as plain text, so its ampersand is escaped again.
  EXPECT_EQ(escape_xml_text("a&lt;b<>\"'"), "a&amp;lt;b&lt;&gt;&quot;&apos;");
  EXPECT_EQ(escape_xml_text("\t\n\x01"), "\t\n\x01");
  // A CDATA section cannot contain "]]>", so the sequence is split over two sections: the first
  // ends after "]]" and the second begins with ">". The ampersand needs no escape there.
  EXPECT_EQ(xml_cdata_content("a]]>b&"), "a]]]]><![CDATA[>b&");
}

TEST(XmlWellFormedness, OutcomesByPolicy) {
  using Kind = XmlCheckOutcome::Kind;
  struct Case {
    const char* doc;
    std::optional<std::string> problem;  // none: accepted
  };
  // Only elements count as roots, so declarations, comments, processing instructions and even text
  // around the single root are accepted.
  const Case cases[] = {
      {"", "0 root elements (expected 1)"},
      {"<a/><b/>", "2 root elements (expected 1)"},
      {"<a><b/>", "unclosed elements"},
      {"<?xml version=\"1.0\"?><!--c--><?pi x?><a/><!--d-->", std::nullopt},
      {"text <a/> more", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    XmlCheckOutcome out = check_xml_well_formed(true, "reject", c.doc);
    if (!c.problem) {
      EXPECT_EQ(out.kind, Kind::Accepted);
      // The text member carries the document itself when it is accepted and the problem when it is
      // rejected.
      EXPECT_EQ(out.text, c.doc);
    } else {
      EXPECT_EQ(out.kind, Kind::Rejected);
      EXPECT_EQ(out.text, *c.problem);
    }
  }
  // Bytes are counted from zero: "<a>" takes 0 to 2, so the end tag starts at 3.
  XmlCheckOutcome mismatch = check_xml_well_formed(true, "reject", "<a></b>");
  EXPECT_EQ(mismatch.text, "at byte 3: end tag </b> does not close <a>");

  // With the check switched off the policy is not consulted, so even an empty document passes
  // under "stop".
  EXPECT_EQ(check_xml_well_formed(false, "stop", "").kind, Kind::Accepted);
  EXPECT_EQ(check_xml_well_formed(true, "skip", "").kind, Kind::Skipped);
  XmlCheckOutcome stopped = check_xml_well_formed(true, "stop", "");
  EXPECT_EQ(stopped.kind, Kind::Stopped);
  EXPECT_EQ(stopped.text, "0 root elements (expected 1)");
  // This policy accepts a malformed document but replaces it with empty text.
  XmlCheckOutcome empty = check_xml_well_formed(true, "empty", "<a>");
  EXPECT_EQ(empty.kind, Kind::Accepted);
  EXPECT_EQ(empty.text, "");
  // Policy names are case-sensitive; an unrecognised one falls back to rejecting.
  EXPECT_EQ(check_xml_well_formed(true, "STOP", "").kind, Kind::Rejected);
}

}  // namespace
}  // namespace velmora::formats
