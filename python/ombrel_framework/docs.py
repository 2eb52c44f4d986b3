"""An API docs page that works offline.

`mount_docs(app)` serves a page rendered by the built-in template engine from
the OpenAPI document of the class-based routes: every operation grouped by
tag, its parameters, request and response schemas, deprecated marks, and a
"try it" form per operation that sends the request from the page. The page
uses only the UI kit's components and stylesheet and one inline script: no
CDN, no external script or font. Nothing is served unless it is mounted.
"""

from __future__ import annotations

import json
import os
from typing import Any, Callable, Dict, List, Optional

from ombrel_framework import _ombrel
from ombrel_framework.monitor import html_response

__all__ = ["mount_docs", "docs_context", "render_docs"]

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")
OPERATION_METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
METHOD_VARIANTS = {"GET": "primary", "POST": "success", "PUT": "warning", "PATCH": "warning", "DELETE": "danger"}
UNTAGGED = "default"


def as_dict(value: Any) -> Dict[str, Any]:
    """The value when it is a dict, else an empty one: documents from other
    tools may leave members out or give them another shape."""
    return value if isinstance(value, dict) else {}


def schema_type(schema: Any) -> str:
    """A parameter's type in one word or two: "integer (int64)", "array of string"."""
    if not isinstance(schema, dict):
        return "any"
    if "$ref" in schema:
        return str(schema["$ref"]).rsplit("/", 1)[-1]
    kind = schema.get("type", "any")
    # OpenAPI 3.1 (JSON Schema): type lists and anyOf with a null member.
    members = schema.get("anyOf") or schema.get("oneOf")
    if isinstance(kind, list) or (kind == "any" and isinstance(members, list)):
        if isinstance(kind, list):
            members = [{**schema, "type": k} for k in kind]
        named = [m for m in members if not (isinstance(m, dict) and m.get("type") == "null")]
        text = " or ".join(schema_type(m) for m in named) or "null"
        return text + (", nullable" if len(named) < len(members) else "")
    if kind == "any" and isinstance(schema.get("enum"), list):
        return "one of " + ", ".join(json.dumps(v) for v in schema["enum"])
    if kind == "array":
        kind = "array of " + schema_type(schema.get("items"))
    if schema.get("format"):
        kind += f" ({schema['format']})"
    if schema.get("nullable"):
        kind += ", nullable"
    return str(kind)


def json_schema_of(content: Any) -> Optional[Any]:
    """The schema of a request body or response: its JSON media type's, else the first one's."""
    if not isinstance(content, dict) or not content:
        return None
    media = content.get("application/json") or next(iter(content.values()))
    return media.get("schema") if isinstance(media, dict) else None


def example_of(schema: Any, components: Optional[Dict[str, Any]] = None, depth: int = 0) -> Any:
    """A starting value for the "try it" body: required properties with
    placeholder values; "$ref"s are followed into `components` (schemas)."""
    if not isinstance(schema, dict) or depth > 8:
        return None
    ref = schema.get("$ref")
    if isinstance(ref, str) and components is not None:
        return example_of(components.get(ref.rsplit("/", 1)[-1]), components, depth + 1)
    kind = str(schema.get("type"))
    if kind == "object":
        properties = schema.get("properties") or {}
        required = schema.get("required") or list(properties)
        return {name: example_of(properties.get(name), components, depth + 1) for name in required}
    return {"string": "", "integer": 0, "number": 0, "boolean": False, "array": []}.get(kind)


def compact(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def pretty(value: Any) -> str:
    return json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False)


def operation_context(
    path: str, method: str, op: Dict[str, Any], components: Optional[Dict[str, Any]] = None
) -> Dict[str, Any]:
    params: List[Dict[str, Any]] = []
    for param in op.get("parameters") or []:
        if isinstance(param, dict) and "name" in param:
            params.append(
                {
                    "name": str(param["name"]),
                    "location": str(param.get("in", "query")),
                    "type": schema_type(param.get("schema")),
                    "required": bool(param.get("required", False)),
                }
            )
    body = as_dict(op.get("requestBody"))
    body_schema = json_schema_of(body.get("content"))
    responses = as_dict(op.get("responses"))
    response_rows = []
    for code, response in sorted(responses.items()):
        schema = json_schema_of(as_dict(response).get("content"))
        response_rows.append([str(code), str(response.get("description", "")), "" if schema is None else compact(schema)])
    upper = method.upper()
    return {
        "id": str(op.get("operationId") or f"{upper} {path}"),
        "method": upper,
        "method_variant": METHOD_VARIANTS.get(upper, "default"),
        "path": path,
        "summary": str(op.get("summary") or ""),
        "description": str(op.get("description") or ""),
        "deprecated": bool(op.get("deprecated", False)),
        "params": params,
        "param_rows": [[p["name"], p["location"], p["type"], "yes" if p["required"] else "no"] for p in params],
        "body_schema": "" if body_schema is None else pretty(body_schema),
        "body_required": bool(body.get("required", False)),
        "body_example": "" if body_schema is None else pretty(example_of(body_schema, components)),
        "response_rows": response_rows,
    }


def docs_context(spec: Dict[str, Any], spec_path: str = "") -> Dict[str, Any]:
    """The docs page's rendering context from an OpenAPI document: operations
    grouped by their first tag, tags in order of first appearance, paths and
    methods in document order."""
    groups: Dict[str, List[Dict[str, Any]]] = {}
    components = as_dict(as_dict(spec.get("components")).get("schemas"))
    count = 0
    for path, item in as_dict(spec.get("paths")).items():
        if not isinstance(item, dict):
            continue
        for method in OPERATION_METHODS:
            op = item.get(method)
            if not isinstance(op, dict):
                continue
            tags = op.get("tags") or [UNTAGGED]
            groups.setdefault(str(tags[0]), []).append(operation_context(path, method, op, components))
            count += 1
    info = as_dict(spec.get("info"))
    return {
        "title": str(info.get("title") or "API"),
        "version": str(info.get("version") or ""),
        "operation_badge": f"{count} operations",
        "spec_path": spec_path or "#",
        "empty": count == 0,
        "groups": [{"tag": tag, "operations": ops} for tag, ops in groups.items()],
        "param_headers": ["Name", "In", "Type", "Required"],
        "response_headers": ["Status", "Description", "Schema"],
    }


def render_docs(spec: Dict[str, Any], spec_path: str = "") -> str:
    return _ombrel.render_template("ombrel_docs/docs.html", docs_context(spec, spec_path), TEMPLATES)


def mount_docs(
    app: _ombrel.App,
    path: str = "/docs",
    spec_path: Optional[str] = None,
    version: Optional[str] = None,
    *,
    document: Optional[Callable[[], Dict[str, Any]]] = None,
) -> None:
    """Serves the docs page at `path` (GET). The page is rendered from
    ``openapi_spec(version)`` on every request, so it always shows the routes
    registered so far; `document=app.openapi` renders the OpenAPI 3.1
    document of the typed routes and class-based APIs instead. `spec_path`
    links to the application's own OpenAPI route when it has one."""
    route_path = "/" + path.strip().strip("/") if path.strip().strip("/") else "/docs"

    def docs_page(request: Dict[str, Any]) -> Dict[str, Any]:
        spec = document() if document is not None else _ombrel.openapi_spec(version)
        return html_response(render_docs(spec, spec_path or ""))

    app.route("GET", route_path, docs_page)
