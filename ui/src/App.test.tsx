import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import App from "./App";

describe("App", () => {
  it("renders the placeholder with the product name", () => {
    render(<App />);
    expect(screen.getByText("RadevOdad ZERU Rerevevav")).toBeTruthy();
  });
});
