/*
 * Builds a WSDL description by running the bindings' describers against readers and writers that
 * record names and types instead of carrying request data. DescribeStubs walks the stubs, looks up
 * the describer registered for a binding and collects one operation per name, while a schema
 * builder shared by the whole walk gathers the record and array types those operations refer to.
 * WriteWsdl then turns the finished model into text, section by section. Describers have to be
 * registered before DescribeStubs runs, because a binding without one is left out of the model.
 */
#include "rpc/wsdl_description.h"

#include <cctype>
#include <set>
#include <utility>

#include "rpc/method_binding.h"
#include "rpc/serializer.h"
#include "rpc/typed_list.h"
#include "rpc/unit_stub.h"
#include "rpc/xml_entities.h"
#include "runtime/mutex.h"
#include "runtime/strings.h"

namespace qoro {

namespace {

// --- registry of describers ----------------------------------------------------

struct TDescriptionRegistry {
  // Held only while the map is read or changed; describers run after it has been released, so they
  // may use the registry themselves.
  TMutex Lock;  // guards Describers
  std::map<TSoapBindingProc, TDescribeBindingProc> Describers GUARDED_BY(Lock);
};

// The function-local static is built on the first call, so a registration made while another
// translation unit's statics are being initialised still finds a constructed map and mutex.
TDescriptionRegistry& Registry() {
  static TDescriptionRegistry registry;
  return registry;
}

// --- describing records ----------------------------------------------------------

const char kArrayPrefix[] = "ArrayOf";

std::string FieldName(const std::string& wire_name) {
  return Head(wire_name);
}

// The describer and the builder call each other: a nested record sends the describer back to the
// builder, which creates a new describer for it. The describer's members that use the builder are
// therefore defined after both classes.
class TSchemaBuilder;

// A serializer that records the fields a record writes, in order.
class TTypeDescriber : public TSerializer {
 public:
  explicit TTypeDescriber(TSchemaBuilder& schema) : FSchema(schema) {}
  bool DescribesEveryField() const override { return true; }

  // In the order the record writes them, which becomes the order of the elements in the schema's
  // sequence.
  std::vector<TWsdlField> Fields;
  // Set when the record wrote its own value (a value item of a list).
  std::string ValueType;

  // The scalar writers ignore the value passed in and record only the name and the schema type, so
  // a freshly created record with default values describes as well as a filled one.
  void WriteString(const std::string& n, const std::string&) override { Add(n, "xsd:string"); }
  void WriteInteger(const std::string& n, std::int32_t) override { Add(n, "xsd:int"); }
  void WriteBoolean(const std::string& n, TBooleanByte) override { Add(n, "xsd:boolean"); }
  void WriteFloat(const std::string& n, float) override { Add(n, "xsd:float"); }
  void WriteDouble(const std::string& n, double) override { Add(n, "xsd:double"); }
  void WriteDateTime(const std::string& n, TDateTime) override { Add(n, "xsd:dateTime"); }
  void WriteDate(const std::string& n, TDateTime) override { Add(n, "xsd:date"); }
  void WriteTime(const std::string& n, TDateTime) override { Add(n, "xsd:time"); }
  // Declared as a plain string: neither the ordinal nor the set of permitted names reaches the
  // schema.
  void WriteEnum(const std::string& n, std::uint8_t, const std::string&) override {
    Add(n, "xsd:string");
  }
  void WriteInt64(const std::string& n, std::int64_t) override { Add(n, "xsd:long"); }
  void WriteCurrency(const std::string& n, TCurrency) override { Add(n, "xsd:decimal"); }
  void WriteObject(const std::string& n, TSerializable* record) override;
  // Only the class of the instance at hand is described; other classes that could take its place
  // get no type from this call.
  void WritePolyObject(const std::string& n, TSerializable* record) override {
    WriteObject(n, record);
  }
  // An encoded array becomes one element of a wrapper type, while WriteList repeats the element
  // itself. For a list of strings named Names, this gives a single Names of type
  // tns:ArrayOfString, and WriteList gives a repeated Names of type xsd:string.
  void WriteEncodedArray(const std::string& n, TAbstractList* list) override;
  void WriteEncodedStrings(const std::string& n, StringList* list) override {
    WriteEncodedArray(n, list);
  }
  void WriteList(const std::string& n, TAbstractList* list) override;
  void WriteStrings(const std::string& n, StringList* list) override { WriteList(n, list); }
  void WritePolyList(const std::string& n, TAbstractList* list) override { WriteList(n, list); }

 private:
  void Add(const std::string& wire_name, const std::string& type, bool repeated = false);
  TSchemaBuilder& FSchema;
};

// Collects the complex types of the records, lists and arrays met.
class TSchemaBuilder {
 public:
  // Keeps a reference to the caller's map, which must outlive the builder. Types added for one
  // operation are found again by the next, so each name is described once.
  explicit TSchemaBuilder(std::map<std::string, std::vector<TWsdlField>>& types) : FTypes(types) {}

  // "tns:<class name>", describing the record's type on first sight.
  std::string RecordType(TSerializable& record) {
    const std::string name = record.ClassName();
    // The finished types are checked first, then the ones under way. A type enters FTypes only
    // after Serialize returns, so a record TNode holding a list of TNode would otherwise recurse
    // without end: the inner call finds TNode in FInProgress, skips the description and returns
    // "tns:TNode", which the outer call then defines.
    if (FTypes.count(name) == 0 && FInProgress.insert(name).second) {
      TTypeDescriber fields(*this);
      // May re-enter RecordType and ItemType for nested records and lists, adding their types to
      // FTypes before this one.
      record.Serialize(fields);
      FTypes[name] = std::move(fields.Fields);
      FInProgress.erase(name);
    }
    return "tns:" + name;
  }

  // The qualified type of one item of `list`, found by adding a fresh item
  // and describing how the list writes it. `list` belongs to a throw-away
  // web method or record; the item is removed again.
  std::string ItemType(TAbstractList& list) {
    const int index = list.AddNewItem();
    std::string type;
    // Record items are named by their class. Other lists write the new item into a scratch
    // describer under cListItemName, and Add keeps the type it was written with as ValueType.
    if (auto* records = dynamic_cast<TSerializableList*>(&list)) {
      if (TSerializable* item = records->GetItems(index))
        type = RecordType(*item);
    } else {
      TTypeDescriber value(*this);
      list.SerializeItem(cListItemName, index, value);
      type = value.ValueType;
    }
    // Empties the whole list, not just the item added above, so a list holding data that is still
    // needed must not be passed in.
    list.FreeAll();
    // An item that is null or wrote no value of its own leaves the type empty and is declared as a
    // string.
    return type.empty() ? "xsd:string" : type;
  }

  // "tns:ArrayOf<item type>": an element holding one "item" per entry.
  std::string ArrayType(TAbstractList& list) {
    const std::string item = ItemType(list);
    // Drops the namespace prefix: "xsd:string" gives "string" and "tns:TQueueMessage" gives
    // "TQueueMessage".
    const std::string local = item.substr(item.find(':') + 1);
    // "ArrayOfString", "ArrayOfTQueueMessage".
    std::string name = kArrayPrefix + local;
    // sizeof counts the terminating zero, so the index is 8 - 1 = 7, the first character after
    // "ArrayOf". "ArrayOfstring" becomes "ArrayOfString"; a name that already starts with a
    // capital is unchanged.
    name[sizeof(kArrayPrefix) - 1] =
        static_cast<char>(std::toupper(static_cast<unsigned char>(local[0])));
    if (FTypes.count(name) == 0)
      FTypes[name] = {TWsdlField{"item", item, true}};
    return "tns:" + name;
  }

 private:
  std::map<std::string, std::vector<TWsdlField>>& FTypes;
  std::set<std::string> FInProgress;  // records being described (recursion guard)
};

void TTypeDescriber::Add(const std::string& wire_name, const std::string& type, bool repeated) {
  // A value written under the list item name is the item itself and not a field of a record, so
  // only its type is kept, for ItemType to pick up.
  if (wire_name == cListItemName) {
    ValueType = type;
    return;
  }
  Fields.push_back(TWsdlField{FieldName(wire_name), type, repeated});
}

void TTypeDescriber::WriteObject(const std::string& n, TSerializable* record) {
  // A null record has no class to ask, so the field is missing from the described type.
  if (record != nullptr)
    Add(n, FSchema.RecordType(*record));
}

void TTypeDescriber::WriteEncodedArray(const std::string& n, TAbstractList* list) {
  if (list != nullptr)
    Add(n, FSchema.ArrayType(*list));
}

void TTypeDescriber::WriteList(const std::string& n, TAbstractList* list) {
  if (list != nullptr)
    Add(n, FSchema.ItemType(*list), true);
}

// --- describing a binding ----------------------------------------------------------

class TDescribingReader : public TParameterReader {
 public:
  TDescribingReader(TWsdlOperation& operation, TSchemaBuilder& schema)
      : FOperation(operation), FSchema(schema) {}
  // The describing reader leaves the binding's variables untouched; each call only adds an input
  // field to the operation.
  void String(const std::string& name, std::string&) override { Add(name, "xsd:string"); }
  void Integer(const std::string& name, std::int32_t&) override { Add(name, "xsd:int"); }
  void Boolean(const std::string& name, TBooleanByte&) override { Add(name, "xsd:boolean"); }
  void Object(const std::string& name, TSerializable* record) override {
    if (record != nullptr)
      Add(name, FSchema.RecordType(*record));
  }
  void Strings(const std::string& name, StringList* list) override {
    if (list != nullptr)
      Add(name, FSchema.ArrayType(*list));
  }
  // The session travels in the SOAP header, so it sets a flag instead of adding an input field.
  // WritePortTypeAndBinding turns the flag into a soap:header entry.
  void Session(std::string&) override { FOperation.SessionHeader = true; }

 private:
  void Add(const std::string& name, const std::string& type) {
    FOperation.Input.push_back(TWsdlField{FieldName(name), type, false});
  }
  TWsdlOperation& FOperation;
  TSchemaBuilder& FSchema;
};

class TDescribingWriter : public TResultWriter {
 public:
  TDescribingWriter(TWsdlOperation& operation, TSchemaBuilder& schema)
      : FOperation(operation), FSchema(schema) {}
  void Object(const std::string& name, TSerializable* record) override {
    if (record != nullptr)
      FOperation.Output.push_back(TWsdlField{FieldName(name), FSchema.RecordType(*record), false});
  }
  // Result lists use the wrapper type, so the response has one element per list with the entries
  // inside it, never a repeated element at the top level.
  void List(const std::string& name, TAbstractList* list) override {
    if (list != nullptr)
      FOperation.Output.push_back(TWsdlField{FieldName(name), FSchema.ArrayType(*list), false});
  }
  void Integer(const std::string& name, std::int32_t) override {
    FOperation.Output.push_back(TWsdlField{FieldName(name), "xsd:int", false});
  }
  void String(const std::string& name, const std::string&) override {
    FOperation.Output.push_back(TWsdlField{FieldName(name), "xsd:string", false});
  }

 private:
  TWsdlOperation& FOperation;
  TSchemaBuilder& FSchema;
};

// Removes a single trailing underscore: "PostEvents_" gives "PostEvents", and a name without one
// is returned as it is. The empty check comes first because back() on an empty string is
// undefined.
std::string OperationName(const std::string& published) {
  if (!published.empty() && published.back() == '_')
    return published.substr(0, published.size() - 1);
  return published;
}

// --- writing ---------------------------------------------------------------------

// Text as an attribute value: escaped as element text is, and the quote
// that delimits the value too.
std::string Attribute(const std::string& text) {
  std::string out;
  // The quote is replaced in text that is already escaped. In the opposite order, the ampersand of
  // the inserted entity would itself be escaped.
  for (const char c : SystemXML_EnQuote(text)) {
    if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

void WriteSequence(std::string& out, const std::vector<TWsdlField>& fields, const char* indent) {
  // An operation without parameters or results still needs a sequence, written here as an empty
  // element.
  if (fields.empty()) {
    out += std::string(indent) + "<xsd:sequence/>\n";
    return;
  }
  out += std::string(indent) + "<xsd:sequence>\n";
  for (const TWsdlField& field : fields) {
    // Every element is optional, so a message that omits a field still matches the schema; only
    // repeated fields lift the default limit of one occurrence.
    out += std::string(indent) + "  <xsd:element name=\"" + Attribute(field.Name) + "\" type=\"" +
           field.Type + "\" minOccurs=\"0\"" + (field.Repeated ? " maxOccurs=\"unbounded\"" : "") +
           "/>\n";
  }
  out += std::string(indent) + "</xsd:sequence>\n";
}

void WriteTypes(std::string& out, const TWsdlModel& model) {
  out +=
      "  <wsdl:types>\n"
      "    <xsd:schema targetNamespace=\"urn:qoro\" xmlns:tns=\"urn:qoro\"\n        "
      "elementFormDefault=\"qualified\">\n";
  for (const auto& [name, fields] : model.ComplexTypes) {
    out += "      <xsd:complexType name=\"" + name + "\">\n";
    WriteSequence(out, fields, "        ");
    out += "      </xsd:complexType>\n";
  }
  out += "      <xsd:element name=\"SessionID\" type=\"xsd:string\"/>\n";
  for (const TWsdlOperation& op : model.Operations) {
    // Two global elements per operation: PostEvents for the request and PostEventsResponse for the
    // answer. The message parts refer to them by these names, so the suffixes here and in
    // WriteMessages must agree.
    for (const auto& [suffix, fields] :
         {std::pair{"", &op.Input}, std::pair{"Response", &op.Output}}) {
      out += "      <xsd:element name=\"" + op.Name + suffix + "\">\n        <xsd:complexType>\n";
      WriteSequence(out, *fields, "          ");
      out += "        </xsd:complexType>\n      </xsd:element>\n";
    }
  }
  out += "    </xsd:schema>\n  </wsdl:types>\n";
}

void WriteMessages(std::string& out, const TWsdlModel& model) {
  out +=
      "  <wsdl:message name=\"SessionHeader\">\n"
      "    <wsdl:part name=\"SessionID\" element=\"tns:SessionID\"/>\n"
      "  </wsdl:message>\n";
  for (const TWsdlOperation& op : model.Operations) {
    for (const char* suffix : {"Request", "Response"}) {
      // The request message carries a suffix but its element does not: message PostEventsRequest
      // points to element PostEvents, while PostEventsResponse names both the message and its
      // element.
      const std::string element = op.Name + (std::string(suffix) == "Request" ? "" : "Response");
      out += "  <wsdl:message name=\"" + op.Name + suffix +
             "\">\n    <wsdl:part name=\"parameters\" " + "element=\"tns:" + element +
             "\"/>\n  </wsdl:message>\n";
    }
  }
}

// Writes the abstract operations first and then their SOAP binding. Message names must match those
// from WriteMessages, and QoroBinding is the name the service port in WriteWsdl refers to.
void WritePortTypeAndBinding(std::string& out, const TWsdlModel& model) {
  out += "  <wsdl:portType name=\"QoroPortType\">\n";
  for (const TWsdlOperation& op : model.Operations) {
    out += "    <wsdl:operation name=\"" + op.Name + "\">\n" +
           "      <wsdl:input message=\"tns:" + op.Name + "Request\"/>\n" +
           "      <wsdl:output message=\"tns:" + op.Name + "Response\"/>\n" +
           "    </wsdl:operation>\n";
  }
  out +=
      "  </wsdl:portType>\n"
      "  <wsdl:binding name=\"QoroBinding\" type=\"tns:QoroPortType\">\n"
      "    <soap:binding style=\"document\" transport=\"http://schemas.xmlsoap.org/soap/http\"/>\n";
  for (const TWsdlOperation& op : model.Operations) {
    out += "    <wsdl:operation name=\"" + op.Name + "\">\n" +
           "      <soap:operation soapAction=\"" + op.Name + "\" style=\"document\"/>\n" +
           "      <wsdl:input>\n";
    if (op.SessionHeader)
      out +=
          "        <soap:header message=\"tns:SessionHeader\" part=\"SessionID\" "
          "use=\"literal\"/>\n";
    out +=
        "        <soap:body use=\"literal\" parts=\"parameters\"/>\n"
        "      </wsdl:input>\n"
        "      <wsdl:output>\n"
        "        <soap:body use=\"literal\"/>\n"
        "      </wsdl:output>\n"
        "    </wsdl:operation>\n";
  }
  out += "  </wsdl:binding>\n";
}

}  // namespace

// Registering the same binding again replaces its describer. The result is always true, which lets
// the call serve as the initialiser of a variable.
bool RegisterBindingDescription(TSoapBindingProc binding, TDescribeBindingProc describe) {
  TDescriptionRegistry& registry = Registry();
  TLockGuard guard(registry.Lock);
  registry.Describers[binding] = describe;
  return true;
}

// Returns a copy of the pointer taken under the lock, or nullptr for a binding that was never
// registered.
TDescribeBindingProc FindBindingDescription(TSoapBindingProc binding) {
  TDescriptionRegistry& registry = Registry();
  TLockGuard guard(registry.Lock);
  auto it = registry.Describers.find(binding);
  return it == registry.Describers.end() ? nullptr : it->second;
}

// Operations come out in stub registration order and, within a stub, in name order. The server is
// only handed on to the describers.
TWsdlModel DescribeStubs(const TUnitStubManager& stubs, TCustomObjectServer& server) {
  TWsdlModel model;
  TSchemaBuilder schema(model.ComplexTypes);
  std::set<std::string> seen;
  for (const auto& stub : stubs.UnitStubs()) {
    for (const std::string& published : stub->PublishedNames()) {
      TStubMethodProc proc;
      if (!stub->FindPublishedMethod(published, proc))
        continue;
      // target gives a pointer only when the std::function holds exactly a TSoapBindingProc. A
      // member function published through the stub's template is wrapped in a lambda, so it yields
      // nullptr here and the operation is skipped.
      const TSoapBindingProc* binding = proc.target<TSoapBindingProc>();
      const TDescribeBindingProc describe =
          binding != nullptr ? FindBindingDescription(*binding) : nullptr;
      if (describe == nullptr)
        continue;
      TWsdlOperation operation;
      operation.Name = OperationName(published);
      // The SOAP server finds the first stub that publishes a name.
      if (!seen.insert(LowerCase(operation.Name)).second)
        continue;
      TDescribingReader in(operation, schema);
      TDescribingWriter out(operation, schema);
      // Fills operation through the references held by in and out, and the model's complex types
      // through schema. The operation may be moved into the model only after this returns.
      describe(server, in, out);
      model.Operations.push_back(std::move(operation));
    }
  }
  return model;
}

std::string WriteWsdl(const TWsdlModel& model, const std::string& location) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<wsdl:definitions name=\"Qoro\" targetNamespace=\"urn:qoro\"\n"
      "    xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\"\n"
      "    xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\"\n"
      "    xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
      "    xmlns:tns=\"urn:qoro\">\n"
      "  <wsdl:documentation>A failed call answers HTTP 200 with a SOAP-ENV:Fault element "
      "(FaultCode, FaultString, FaultActor, FaultDetail) followed by an empty response "
      "element. With [SOAP] StandardFaults=1 in the application INI file it answers HTTP 500 "
      "with a standard SOAP 1.1 fault as the body's only entry: faultcode, faultstring (at most "
      "255 bytes) and detail holding ErrorCode and ErrorMessage (the whole text) in the "
      "urn:qoro namespace.</wsdl:documentation>\n";
  // The three writers append to the same string, so the order of the calls is the order of the
  // sections in the document.
  WriteTypes(out, model);
  WriteMessages(out, model);
  WritePortTypeAndBinding(out, model);
  out +=
      "  <wsdl:service name=\"Qoro\">\n"
      "    <wsdl:port name=\"QoroPort\" binding=\"tns:QoroBinding\">\n"
      "      <soap:address location=\"" +
      Attribute(location) +
      "\"/>\n"
      "    </wsdl:port>\n"
      "  </wsdl:service>\n"
      "</wsdl:definitions>\n";
  return out;
}

}  // namespace qoro
