// The service description: a WSDL 1.1 document of every SOAP operation
// whose binding is a SoapBinding<M> (rpc/method_binding.h), generated from
// the same ReadParameters / WriteResults members that read and write the
// calls, so that the description cannot drift from the wire.
//
// How the wire form is found. SoapBinding<M> registers, when the library
// is loaded, DescribeBinding<M> under its own address. To describe a stub's
// operation, the generator takes the published method's function pointer,
// finds its describer, creates M with the describing server and lets it
// read its parameters from a TParameterReader and write its results to a
// TResultWriter that record names and kinds instead of moving values. Each
// record (TISUserAccount, TQueueMessage, ...) is described by running its
// own Serialize against a serializer that records the fields it writes.
// Nothing is executed: DoExecute is never called.
//
// The document describes what the SOAP server does on the wire, in the
// terms a toolkit understands: document/literal, one wrapper element named
// after the operation (the server's message element) holding one element
// per parameter, and a wrapper named after the operation followed by
// "Response" holding the results; every element is qualified with the
// body's default namespace "urn:qoro" (the server writes its reply under
// xmlns="urn:qoro" and matches requests by local name). The session
// travels in the SOAP header as "SessionID" for the operations that read
// it. Encoded arrays are elements holding one "item" child per entry.
// Every element may be absent (minOccurs 0): the server leaves absent
// parameters at their defaults and omits unset result fields.
//
// Thread-safety: registration runs during library loading; DescribeStubs
// and WriteWsdl may run on any request thread (they share nothing).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qoro {

class TCustomObjectServer;
class TParameterReader;
class TResultWriter;
class TUnitStubManager;

using TSoapBindingProc = void (*)(TCustomObjectServer& server);
// Creates the method with `server` and runs its ReadParameters(in) and
// WriteResults(out); nothing else.
using TDescribeBindingProc = void (*)(TCustomObjectServer& server, TParameterReader& in,
                                      TResultWriter& out);

// Records the describer of a SOAP binding. Returns true (for use as a
// static initialiser). Thread-safe.
bool RegisterBindingDescription(TSoapBindingProc binding, TDescribeBindingProc describe);
// The describer of `binding`, or null when it has none.
TDescribeBindingProc FindBindingDescription(TSoapBindingProc binding);

// One element of a sequence: its name, its qualified XSD type ("xsd:int",
// "tns:TQueueMessage") and whether it repeats.
struct TWsdlField {
  std::string Name;
  std::string Type;
  bool Repeated = false;
  bool operator==(const TWsdlField&) const = default;
};

struct TWsdlOperation {
  std::string Name;                // "ReadEvents"
  bool SessionHeader = false;      // reads "SessionID" from the SOAP header
  std::vector<TWsdlField> Input;   // children of the request wrapper, in order
  std::vector<TWsdlField> Output;  // children of the response wrapper, in order
};

// Everything the document holds: the operations and the complex types
// they use (by unqualified type name).
struct TWsdlModel {
  std::vector<TWsdlOperation> Operations;
  std::map<std::string, std::vector<TWsdlField>> ComplexTypes;
};

// Describes every published operation of every stub that has a describer
// (in stub order, then name order), creating each web method with
// `server`. A name published as "ReadEvents_" is described as
// "ReadEvents". Raises what a web method's constructor raises.
TWsdlModel DescribeStubs(const TUnitStubManager& stubs, TCustomObjectServer& server);

// The WSDL 1.1 text of `model`, with the SOAP endpoint `location`
// (already a valid URL; it is XML-escaped here).
std::string WriteWsdl(const TWsdlModel& model, const std::string& location);

}  // namespace qoro
