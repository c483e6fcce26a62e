"""document_schema.py -- every statistics document that a test receives passes
through here and is checked against docs/statistics-document.schema.json
(Debian's python3-jsonschema), besides whatever the test itself asserts.

    checked(text)                  # the text, or AssertionError with the reasons
    checked(text, complete=True)   # and it must hold all three categories
    collector_replies(output)      # [(complete, text)] of collector-pass, checked
    example_document()             # the documented example, for stand-in appliances

The fixture (tests/vigild_fixture.py) routes the texts its clients receive and
the ones vigild traces on standard output through checked().
"""

import functools
import json
import os
import re

import jsonschema

DOCS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs")
SCHEMA_PATH = os.path.join(DOCS, "statistics-document.schema.json")


@functools.lru_cache(maxsize=None)
def _validators():
    with open(SCHEMA_PATH) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    resolver = jsonschema.RefResolver.from_schema(schema)
    return (jsonschema.Draft202012Validator(schema, resolver=resolver),
            jsonschema.Draft202012Validator(schema["$defs"]["complete"], resolver=resolver))


@functools.lru_cache(maxsize=4096)  # a test sees the same cached text thousands of times
def _problems(text, complete):
    try:
        document = json.loads(text)
    except ValueError as e:
        return ["not JSON: %s" % e]
    validator = _validators()[1 if complete else 0]
    problems = []
    for error in validator.iter_errors(document):
        where = "/".join(str(p) for p in error.absolute_path) or "(top level)"
        # oneOf failures say only "not valid under any": name what it held.
        problems.append("%s: %s" % (where, error.message))
        for sub in sorted(error.context or [], key=lambda e: list(e.absolute_path)):
            problems.append("  %s: %s" % ("/".join(str(p) for p in sub.absolute_path),
                                          sub.message))
    return problems


def checked(text, complete=False):
    """text, once it is a statistics document by the schema (with all three
    categories when complete is true)."""
    problems = _problems(text, complete)
    if problems:
        shown = text if len(text) <= 2000 else text[:2000] + "..."
        raise AssertionError("statistics document does not match %s:\n%s\n%s" %
                             (os.path.relpath(SCHEMA_PATH), "\n".join(problems), shown))
    return text


def collector_replies(output):
    """(complete, text) of every reply that collector-pass printed, each text
    checked; a reply marked complete must hold all three categories."""
    replies = []
    for match in re.finditer(r"^Reply complete:(true|false) message:(.*)$", output, re.M):
        complete = match.group(1) == "true"
        replies.append((complete, checked(match.group(2), complete)))
    return replies


def example_document():
    """The first complete example of docs/statistics-document.md, checked:
    what a stand-in appliance (scripts/appliance_stand_in.py) answers."""
    with open(os.path.join(DOCS, "statistics-document.md")) as f:
        text = f.read()
    return checked(re.search(r"```json\n(.*?)\n```", text, re.S).group(1), complete=True)
