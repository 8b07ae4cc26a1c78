"""A client for the QuorvinAudioHost engine: starts it, sends its commands and reads its events."""

from .host import STATUS_TYPES, AudioHost, AudioHostError, Event
from .protocol import Conformance, ProtocolViolation

__all__ = ["AudioHost", "AudioHostError", "Conformance", "Event", "ProtocolViolation", "STATUS_TYPES"]
