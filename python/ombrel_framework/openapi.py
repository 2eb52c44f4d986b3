"""The OpenAPI 3.1.0 document of `App.openapi()`.

Typed function routes are described from what registration read (sources,
annotations, defaults, the declared result and `status=`); models go to
``components/schemas`` and are referenced with ``$ref``. pydantic and msgspec
models are described by their own library's JSON Schema (2020-12, which 3.1
takes as it is); dataclasses and TypedDicts by `schema_for` here. The
class-based APIs of the registry are added from `openapi_spec()`, their
3.0 ``nullable`` turned into 3.1 type lists.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import decimal
import enum
import json
import re
import types
import typing
import uuid
from typing import Any, Dict, List

from ombrel_framework import validation
from ombrel_framework.params import REQUIRED

__all__ = ["build_document", "schema_for"]

REF = "#/components/schemas/"

_VALIDATION_SCHEMAS = {
    "ValidationError": {
        "title": "ValidationError",
        "type": "object",
        "required": ["loc", "msg", "type"],
        "properties": {
            "loc": {"type": "array", "items": {"anyOf": [{"type": "string"}, {"type": "integer"}]}},
            "msg": {"type": "string"},
            "type": {"type": "string"},
        },
    },
    "HTTPValidationError": {
        "title": "HTTPValidationError",
        "type": "object",
        "properties": {"detail": {"type": "array", "items": {"$ref": REF + "ValidationError"}}},
    },
}

_SCALARS: Dict[Any, Dict[str, Any]] = {
    str: {"type": "string"},
    int: {"type": "integer"},
    float: {"type": "number"},
    bool: {"type": "boolean"},
    type(None): {"type": "null"},
    _dt.datetime: {"type": "string", "format": "date-time"},
    _dt.date: {"type": "string", "format": "date"},
    _dt.time: {"type": "string", "format": "time"},
    uuid.UUID: {"type": "string", "format": "uuid"},
    decimal.Decimal: {"anyOf": [{"type": "number"}, {"type": "string"}]},
}


def _form_body(params: List[Any], schemas: Any) -> Dict[str, Any]:
    """The request body of a route that reads a form: multipart when it
    takes files, urlencoded otherwise."""
    binary = {"type": "string", "format": "binary"}
    properties: Dict[str, Any] = {}
    names = []
    for param in params:
        if param.where == "file":
            properties[param.key] = {"type": "array", "items": binary} if param.is_list else dict(binary)
        else:
            properties[param.key] = schemas.schema_for(param.annotation)
        if param.default is REQUIRED:
            names.append(param.key)
    schema: Dict[str, Any] = {"type": "object", "properties": properties}
    if names:
        schema["required"] = names
    media = "multipart/form-data" if any(p.where == "file" for p in params) else "application/x-www-form-urlencoded"
    return {"required": bool(names), "content": {media: {"schema": schema}}}


def _json_default(value: Any) -> Any:
    try:
        from ombrel_framework.encoding import to_json_bytes

        return json.loads(to_json_bytes(value))
    except (TypeError, ValueError):
        return None


class _Schemas:
    """Collects component schemas while route schemas refer to them."""

    def __init__(self) -> None:
        self.components: Dict[str, Any] = {}

    def ref(self, name: str) -> Dict[str, Any]:
        return {"$ref": REF + name}

    def schema_for(self, tp: Any) -> Dict[str, Any]:
        while typing.get_origin(tp) is typing.Annotated:
            tp = typing.get_args(tp)[0]
        if tp is Any or tp is object:
            return {}
        if tp is None:
            return {"type": "null"}
        if tp in _SCALARS:
            return dict(_SCALARS[tp])
        origin, args = typing.get_origin(tp), typing.get_args(tp)
        if origin is typing.Union or (hasattr(types, "UnionType") and origin is types.UnionType):
            return {"anyOf": [self.schema_for(a) for a in args]}
        if origin is typing.Literal:
            return {"enum": list(args)}
        if origin in (list, typing.List) or tp is list:
            return {"type": "array", "items": self.schema_for(args[0]) if args else {}}
        if origin in (dict, typing.Dict) or tp is dict:
            return {"type": "object", "additionalProperties": self.schema_for(args[1]) if args else {}}
        if isinstance(tp, type):
            if issubclass(tp, enum.Enum):
                return {"enum": [m.value for m in tp]}
            library = validation.library_of(tp)
            if library == "pydantic":
                return self._pydantic(tp)
            if library == "msgspec":
                return self._msgspec(tp)
            if dataclasses.is_dataclass(tp) or validation.is_typeddict(tp):
                return self._own_model(tp)
        return {}

    def _own_model(self, tp: type) -> Dict[str, Any]:
        name = tp.__name__
        if name in self.components:
            return self.ref(name)
        self.components[name] = {}  # a recursive model refers to itself
        hints = typing.get_type_hints(tp)
        properties: Dict[str, Any] = {}
        required: List[str] = []
        if dataclasses.is_dataclass(tp):
            for f in dataclasses.fields(tp):
                if not f.init:
                    continue
                field_schema = self.schema_for(hints.get(f.name, Any))
                if f.default is not dataclasses.MISSING:
                    field_schema["default"] = _json_default(f.default)
                elif f.default_factory is not dataclasses.MISSING:
                    field_schema["default"] = _json_default(f.default_factory())
                else:
                    required.append(f.name)
                properties[f.name] = field_schema
        else:
            keys: frozenset[str] = getattr(tp, "__required_keys__", frozenset())
            for key, hint in hints.items():
                properties[key] = self.schema_for(hint)
                if key in keys:
                    required.append(key)
        schema: Dict[str, Any] = {"title": name, "type": "object", "properties": properties}
        if required:
            schema["required"] = required
        self.components[name] = schema
        return self.ref(name)

    def _hoist(self, schema: Dict[str, Any], defs_key: str) -> Dict[str, Any]:
        for name, definition in schema.pop(defs_key, {}).items():
            self.components.setdefault(name, definition)
        return schema

    def _pydantic(self, tp: Any) -> Dict[str, Any]:
        name = tp.__name__
        if name not in self.components:
            schema = tp.model_json_schema(ref_template=REF + "{model}")
            self.components[name] = self._hoist(schema, "$defs")
        return self.ref(name)

    def _msgspec(self, tp: Any) -> Dict[str, Any]:
        import msgspec

        (schema,), components = msgspec.json.schema_components([tp], ref_template=REF + "{name}")
        for name, definition in components.items():
            self.components.setdefault(name, definition)
        return schema


def schema_for(tp: Any) -> tuple[Dict[str, Any], Dict[str, Any]]:
    """(schema, component schemas it refers to) of an annotation."""
    schemas = _Schemas()
    return schemas.schema_for(tp), schemas.components


def _path_key(path: str) -> str:
    key = "/" + "/".join(path.strip("/").split("/")) if path.strip("/") else "/"
    return re.sub(r"\[([^/\]]+)\]", r"{\1}", key)


def _operation(route: Any, method: str, schemas: _Schemas, used_ids: set[str]) -> Dict[str, Any]:
    fn = route.call.fn
    base = f"{getattr(fn, '__name__', 'route')}_{method.lower()}"
    operation_id, n = base, 2
    while operation_id in used_ids:
        operation_id, n = f"{base}_{n}", n + 1
    used_ids.add(operation_id)
    doc = (fn.__doc__ or "").strip()
    operation: Dict[str, Any] = {
        "operationId": operation_id,
        "summary": route.summary or getattr(fn, "__name__", "route").replace("_", " ").capitalize(),
        "tags": list(route.tags),
        "responses": {},
    }
    if route.description or doc:
        operation["description"] = route.description or doc
    if route.deprecated:
        operation["deprecated"] = True

    parameters: List[Dict[str, Any]] = []
    seen: set[tuple[str, str]] = set()
    body_params = []
    form_params = []
    for param in route.params():
        if param.where == "body":
            if param not in body_params:
                body_params.append(param)
            continue
        if param.where in ("form", "file"):
            if param not in form_params:
                form_params.append(param)
            continue
        if (param.where, param.key) in seen:
            continue
        seen.add((param.where, param.key))
        schema = schemas.schema_for(param.annotation)
        if param.default is not REQUIRED and param.default is not None:
            schema["default"] = _json_default(param.default)
        entry: Dict[str, Any] = {
            "name": param.key,
            "in": param.where,
            "required": param.where == "path" or param.default is REQUIRED,
            "schema": schema,
        }
        marker = param.marker
        if marker is not None and marker.description:
            entry["description"] = marker.description
        if marker is not None and marker.examples:
            entry["example"] = marker.examples[0]
        if marker is not None and marker.deprecated:
            entry["deprecated"] = True
        parameters.append(entry)
    if parameters:
        operation["parameters"] = parameters

    if body_params and method not in ("GET", "HEAD", "DELETE"):
        if len(body_params) == 1 and body_params[0].whole_body:
            schema = schemas.schema_for(body_params[0].annotation)
            required = body_params[0].default is REQUIRED
        else:
            properties = {}
            names = []
            for param in body_params:
                properties[param.key] = schemas.schema_for(param.annotation)
                if param.default is REQUIRED:
                    names.append(param.key)
                elif param.default is not None:
                    properties[param.key]["default"] = _json_default(param.default)
            schema = {"type": "object", "properties": properties}
            if names:
                schema["required"] = names
            required = bool(names)
        operation["requestBody"] = {"required": required, "content": {"application/json": {"schema": schema}}}
    if form_params and method not in ("GET", "HEAD", "DELETE"):
        operation["requestBody"] = _form_body(form_params, schemas)

    declared = route.declared
    if declared is str:
        content: Dict[str, Any] = {"text/plain": {"schema": {"type": "string"}}}
    elif declared is bytes:
        content = {"application/octet-stream": {"schema": {"type": "string", "format": "binary"}}}
    else:
        content = {"application/json": {"schema": schemas.schema_for(declared) if declared is not None else {}}}
    operation["responses"][str(route.status)] = {"description": "Successful Response", "content": content}
    if parameters or body_params or form_params:
        operation["responses"]["422"] = {
            "description": "Validation Error",
            "content": {"application/json": {"schema": schemas.ref("HTTPValidationError")}},
        }
        schemas.components.update({k: v for k, v in _VALIDATION_SCHEMAS.items() if k not in schemas.components})
        if body_params:
            operation["responses"]["400"] = {"description": "The body is not JSON"}
    return operation


def _to_31(value: Any) -> Any:
    """A 3.0 schema as 3.1: "nullable" becomes a "null" in the type."""
    if isinstance(value, list):
        return [_to_31(v) for v in value]
    if not isinstance(value, dict):
        return value
    out = {k: _to_31(v) for k, v in value.items() if k != "nullable"}
    if value.get("nullable") is True:
        if "type" in out:
            out["type"] = [out["type"], "null"]
        elif "oneOf" in out:
            out["oneOf"] = [*out["oneOf"], {"type": "null"}]
    return out


def build_document(records: List[Any], title: str, version: str) -> Dict[str, Any]:
    from ombrel_framework._ombrel import openapi_spec

    schemas = _Schemas()
    paths: Dict[str, Dict[str, Any]] = {}
    used_ids: set[str] = set()
    tags: set[str] = set()
    for route in records:
        key = _path_key(route.path)
        for method in route.methods:
            paths.setdefault(key, {})[method.lower()] = _operation(route, method, schemas, used_ids)
        tags.update(route.tags)

    from ombrel_framework.typed_routes import CLASS_ROUTES

    validated = {f"{cls.__name__}_{name}": route for (cls, name), route in CLASS_ROUTES.items()}
    classes = _to_31(openapi_spec())
    for key, item in classes.get("paths", {}).items():
        for method, operation in item.items():
            route = validated.get(operation.get("operationId", ""))
            if route is not None:  # bound by the typed binder: described as typed routes are
                typed = _operation(route, method.upper(), schemas, set())
                forbidden = operation.get("responses", {}).get("403")
                for name in ("parameters", "requestBody", "responses"):
                    operation.pop(name, None)
                    if name in typed:
                        operation[name] = typed[name]
                if forbidden is not None:
                    operation["responses"]["403"] = forbidden
        paths.setdefault(_path_key(key), {}).update(item)
    tags.update(t["name"] for t in classes.get("tags", []))

    document: Dict[str, Any] = {
        "openapi": "3.1.0",
        "info": {"title": title, "version": version},
        "paths": paths,
    }
    components: Dict[str, Any] = {}
    if schemas.components:
        components["schemas"] = dict(sorted(schemas.components.items()))
    if "components" in classes:
        components.update(classes["components"])
    if components:
        document["components"] = components
    if tags:
        document["tags"] = [{"name": t} for t in sorted(tags)]
    return document
