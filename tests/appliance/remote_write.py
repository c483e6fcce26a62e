"""remote_write.py -- the Prometheus remote-write protocol, as a client speaks
it: a WriteRequest (protobuf), compressed with snappy's block format, POSTed
with Content-Encoding: snappy and X-Prometheus-Remote-Write-Version: 0.1.0.

The message types are declared here from their field numbers (prometheus'
prompb/remote.proto and types.proto), so no generated code is needed:

    body = encode([({"__name__": "up", "instance": "a"}, [(1.0, 1700000000000)])])
    status, text = post("127.0.0.1", 8427, "/api/v1/write", body, auth=("user", "pw"))

Debian's python3-protobuf builds the messages, python3-snappy compresses.
"""

import base64
import http.client

import snappy
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

_F = descriptor_pb2.FieldDescriptorProto


def _types():
    proto = descriptor_pb2.FileDescriptorProto(name="tavrin_remote_write.proto",
                                               package="prometheus", syntax="proto3")

    def message(name, fields):
        m = proto.message_type.add(name=name)
        for number, (field, kind, label, type_name) in enumerate(fields, 1):
            f = m.field.add(name=field, number=number, type=kind, label=label)
            if type_name:
                f.type_name = ".prometheus." + type_name

    opt, rep = _F.LABEL_OPTIONAL, _F.LABEL_REPEATED
    message("Label", [("name", _F.TYPE_STRING, opt, None),
                      ("value", _F.TYPE_STRING, opt, None)])
    message("Sample", [("value", _F.TYPE_DOUBLE, opt, None),
                       ("timestamp", _F.TYPE_INT64, opt, None)])
    message("TimeSeries", [("labels", _F.TYPE_MESSAGE, rep, "Label"),
                           ("samples", _F.TYPE_MESSAGE, rep, "Sample")])
    message("WriteRequest", [("timeseries", _F.TYPE_MESSAGE, rep, "TimeSeries")])
    pool = descriptor_pool.DescriptorPool()
    pool.Add(proto)
    return message_factory.MessageFactory(pool).GetPrototype(
        pool.FindMessageTypeByName("prometheus.WriteRequest"))


WriteRequest = _types()


def encode(series):
    """series: [(labels dict, [(value, timestamp in ms)])] -> the snappy
    compressed WriteRequest. Labels are sorted by name, as the protocol asks."""
    request = WriteRequest()
    for labels, samples in series:
        ts = request.timeseries.add()
        for name in sorted(labels):
            ts.labels.add(name=name, value=str(labels[name]))
        for value, timestamp in samples:
            ts.samples.add(value=value, timestamp=int(timestamp))
    return snappy.compress(request.SerializeToString())


def headers(auth=None):
    h = {"Content-Type": "application/x-protobuf", "Content-Encoding": "snappy",
         "X-Prometheus-Remote-Write-Version": "0.1.0"}
    if auth:
        h["Authorization"] = "Basic " + base64.b64encode(
            ("%s:%s" % auth).encode()).decode()
    return h


def post(host, port, path, body, auth=None, sock=None, timeout=30):
    """One POST; returns (status, answer text). sock: an already connected
    socket to use (e.g. one made in another network namespace)."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    if sock is not None:
        conn.sock = sock
    try:
        conn.request("POST", path, body=body, headers=headers(auth))
        response = conn.getresponse()
        return response.status, response.read().decode("utf-8", "replace")
    finally:
        conn.close()
