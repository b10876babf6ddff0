"""The package's tables against those of the C++ programs (model/values.h):
norbeckctl, norbeckd and the MQTT bridge print the names and seconds of one
table; the package's copies must not drift from it."""

from __future__ import annotations

import json
import os
import subprocess
from typing import Any, Dict

import pytest

from norbeck import values


@pytest.fixture(scope="module")
def model() -> Dict[str, Any]:
    program = os.environ.get("NORBECK_MODEL_TABLES")
    if not program:
        pytest.skip("NORBECK_MODEL_TABLES not set: the C++ programs' tables are unknown")
    out = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    tables: Dict[str, Any] = json.loads(out)
    return tables


def by_code(names: Any) -> Dict[int, Any]:
    return dict(enumerate(names))


def test_delay_tables_are_those_of_the_c_programs(model: Dict[str, Any]) -> None:
    assert list(values.POWER_OFF_DELAYS_S) == model["power_off_delays_s"]
    assert list(values.POWER_ON_DELAYS_S) == model["power_on_delays_s"]


def test_battery_thresholds_are_those_of_the_c_programs(model: Dict[str, Any]) -> None:
    package = {
        code: [t.startup_12v_mv, t.shutdown_12v_mv, t.startup_24v_mv, t.shutdown_24v_mv]
        for code, t in values.BATTERY_PROTECTION.items()
    }
    assert all(t.code == code for code, t in values.BATTERY_PROTECTION.items())
    assert package == by_code(model["battery_protection"])


def test_coded_names_are_those_of_the_c_programs(model: Dict[str, Any]) -> None:
    assert dict(values.OS_CONTROL) == by_code(model["os_control"])
    assert dict(values.POWER_TYPE) == by_code(model["power_type"])
    assert dict(values.BOOT_MODE) == by_code(model["boot_mode"])
    assert dict(values.SIM_CARD) == {int(k): v for k, v in model["sim_card"].items()}
    assert dict(values.SHUTDOWN_REASONS) == {int(k): v for k, v in model["shutdown_reasons"].items()}
    assert dict(values.ALARM_REASONS) == {int(k): v for k, v in model["alarm_reasons"].items()}
