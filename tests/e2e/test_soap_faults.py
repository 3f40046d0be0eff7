"""SOAP faults in both forms: the described one by default (HTTP 200, a
SOAP-ENV:Fault followed by the empty response element), and with [SOAP]
StandardFaults=1 a standard SOAP 1.1 fault that strict toolkits read (HTTP
500, faultcode, faultstring and detail as the body's only entry), checked
with lxml and with a real toolkit (zeep) built from the service's WSDL."""

import pytest
import requests
from lxml import etree

from qoro_harness import SOAP_ENV, Service

zeep = pytest.importorskip("zeep")

QORO_NS = "urn:qoro"


@pytest.fixture(scope="module")
def standard():
    svc = Service("sqlite", app_ini="[SOAP]\nStandardFaults=1\n").start()
    yield svc
    svc.stop()


@pytest.fixture(scope="module")
def described():
    svc = Service("sqlite").start()
    yield svc
    svc.stop()


def channel_call(service):
    """RegisterEventChannel with a session the identity service refuses."""
    return service.soap("RegisterEventChannel", "<ChannelName>x</ChannelName>", "NO-SUCH-SESSION")


def test_standard_faults_are_http_500_with_the_fault_as_the_only_entry(standard):
    response, _ = channel_call(standard)
    assert response.status_code == 500
    assert response.headers["Content-Type"].startswith("text/xml")
    envelope = etree.fromstring(response.content)
    assert envelope.tag == f"{{{SOAP_ENV}}}Envelope"
    assert [child.tag for child in envelope] == [f"{{{SOAP_ENV}}}Body"]
    (fault,) = envelope[0]
    assert fault.tag == f"{{{SOAP_ENV}}}Fault"
    # SOAP 1.1: the fault's own parts are unqualified, in this order.
    assert [child.tag for child in fault] == ["faultcode", "faultstring", "detail"]
    code = fault.findtext("faultcode")
    prefix, local = code.split(":")
    assert fault.nsmap[prefix] == SOAP_ENV and local == "Server"
    text = fault.findtext("faultstring")
    assert "session" in text.lower(), text
    detail = fault.find("detail")
    assert detail.findtext(f"{{{QORO_NS}}}ErrorMessage").startswith(text)
    int(detail.findtext(f"{{{QORO_NS}}}ErrorCode"))


def test_a_parse_error_is_a_standard_fault_too(standard):
    response = requests.post(standard.url, params={"cls": "soap"},
                             data=b"<Envelope><Body><PostEvents>", timeout=60)
    assert response.status_code == 500
    fault = etree.fromstring(response.content).find(f"{{{SOAP_ENV}}}Body/{{{SOAP_ENV}}}Fault")
    assert fault.findtext("faultstring").startswith("XML Parse error (")


def test_a_strict_toolkit_reads_the_standard_fault(standard):
    client = zeep.Client(standard.url + "?cls=wsdl")
    with pytest.raises(zeep.exceptions.Fault) as raised:
        client.service.RegisterEventChannel(ChannelName="x",
                                            _soapheaders={"SessionID": "NO-SUCH-SESSION"})
    assert "session" in raised.value.message.lower(), raised.value.message
    assert raised.value.code.endswith("Server")


def test_the_wsdl_documents_the_setting(standard):
    wsdl = requests.get(standard.url, params={"cls": "wsdl"}, timeout=60).text
    assert "StandardFaults=1" in wsdl


def test_by_default_the_described_form_is_kept(described):
    response, root = channel_call(described)
    assert response.status_code == 200
    body = root.find(f"{{{SOAP_ENV}}}Body")
    names = [etree.QName(child).localname for child in etree.fromstring(response.content)
             .find(f"{{{SOAP_ENV}}}Body")]
    assert names == ["Fault", "RegisterEventChannelResponse"]
    assert body.find(f"{{{SOAP_ENV}}}Fault/{{{SOAP_ENV}}}FaultString") is not None
