#ifndef VELMORA_XML_XML_TOKENIZER_H_
#define VELMORA_XML_XML_TOKENIZER_H_

#include <string_view>

#include "base/error.h"

namespace velmora {

// Receives the events of one document in document order. Each method returns
// true to go on and false to stop tokenizing at once; a stop is not an error,
// and no event follows it. The views are valid only during the call.
class XmlHandler {
 public:
  // An element's start tag (an empty-element tag gives a start and an end). The
  // name is the local name: a namespace prefix up to the first colon is
  // dropped, and prefixes need no declaration. Attributes are checked for
  // well-formedness; they are delivered only to a handler that asks for them
  // (Attribute, below).
  virtual bool StartElement(std::string_view local_name) = 0;
  virtual bool EndElement(std::string_view local_name) = 0;
  // Character data inside an element, CDATA sections included, with references
  // resolved and line ends normalised. One run of text may arrive in several
  // pieces. Only delivered while text_wanted() is true.
  virtual bool Text(std::string_view text) = 0;

  // Whether Text is called; read after every StartElement and EndElement. A
  // handler that needs the text of some elements only turns it off elsewhere,
  // which spares a call for every run of white space between elements (the text
  // is still checked).
  bool text_wanted() const { return text_wanted_; }
  bool attributes_wanted() const { return attributes_wanted_; }

  // For tests that compare the tokenizer with another parser: the attributes
  // of the start tag just delivered, one call each in document order, right
  // after its StartElement, with the name as written (prefix included) and the
  // value after references and attribute-value normalisation (each literal
  // white-space character, a CR LF pair counting as one, becomes a space).
  // Only called when attributes_wanted_ is set when the run starts; the reader
  // leaves it unset and pays nothing for it.
  virtual bool Attribute(std::string_view /*name*/,
                         std::string_view /*value*/) {
    return true;
  }

 protected:
  ~XmlHandler() = default;
  bool text_wanted_ = true;
  bool attributes_wanted_ = false;
};

// Tokenizes one UTF-8 XML 1.0 document held in memory and passes its events to
// `handler`. Returns ok when the input ends with every element closed, or when
// the handler asks to stop (nothing after that point is examined). Fails, with
// a message that gives the 0-based byte offset of the fault and its line and
// column ("XML không hợp lệ (byte B, dòng L, cột C): ..."), on malformed XML
// (the rules of XML 1.0, fifth edition): mismatched or
// unclosed tags, invalid UTF-8 or characters outside the XML range, an
// undefined entity (even when the document names an external DTD), an entity
// declaration (none is accepted, so no entity ever expands beyond the five
// predefined ones and character references, and nothing external is ever
// loaded), a declared encoding other than UTF-8 or version other than 1.0, or
// input that ends inside markup or an element, or content other than comments,
// processing instructions and white space after the root element. Input with
// no element at all is not an error: the handler simply sees none.
//
// Lenient in one way: character data before the first element, such as a line a
// tool printed ahead of its XML, is skipped, also before the XML declaration.
// Comments, processing instructions and the DOCTYPE line are checked and
// skipped; inside a DOCTYPE's internal subset, element, attribute-list and
// notation declarations are skipped up to their end without a look at their
// grammar.
//
// Text is delivered as views into `bytes` wherever nothing needs rewriting; a
// reference or a CR ends a piece. Nothing is allocated per token.
//
// Stateless; any number of documents may be tokenized at once on different
// threads.
Status TokenizeXml(std::string_view bytes, XmlHandler& handler);

}  // namespace velmora

#endif  // VELMORA_XML_XML_TOKENIZER_H_
