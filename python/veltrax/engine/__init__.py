"""Engines that own behaviour trees and tick them."""
