"""The typed-route benchmark's order model, once per model library: ten
fields, two of them nested models and one a list of them. Kept in step with
the same models in examples/bench_app.py."""

from dataclasses import dataclass
from typing import List, Optional

import msgspec
from pydantic import BaseModel


class Address(BaseModel):
    street: str
    city: str
    postcode: str
    country: str


class Line(BaseModel):
    sku: str
    quantity: int
    price: float


class Order(BaseModel):
    id: int
    customer: str
    email: str
    active: bool
    score: float
    priority: int
    tags: List[str]
    address: Address
    lines: List[Line]
    note: Optional[str] = None


class AddressStruct(msgspec.Struct):
    street: str
    city: str
    postcode: str
    country: str


class LineStruct(msgspec.Struct):
    sku: str
    quantity: int
    price: float


class OrderStruct(msgspec.Struct):
    id: int
    customer: str
    email: str
    active: bool
    score: float
    priority: int
    tags: List[str]
    address: AddressStruct
    lines: List[LineStruct]
    note: Optional[str] = None


@dataclass
class AddressData:
    street: str
    city: str
    postcode: str
    country: str


@dataclass
class LineData:
    sku: str
    quantity: int
    price: float


@dataclass
class OrderData:
    id: int
    customer: str
    email: str
    active: bool
    score: float
    priority: int
    tags: List[str]
    address: AddressData
    lines: List[LineData]
    note: Optional[str] = None
