import { act, render } from "@testing-library/react";
import { flushAsync } from "./fakeBridge";

/** Renders the whole Settings page in its providers, loaded afresh after the fake bridge, and lets it settle. */
export async function mountSettingsPage(): Promise<void> {
  const { LocaleProvider } = await import("../i18n/LocaleProvider");
  const { ThemeProvider } = await import("../state/theme/ThemeProvider");
  const { default: SettingsPage } = await import("../pages/Settings/SettingsPage");
  render(
    <LocaleProvider>
      <ThemeProvider>
        <SettingsPage />
      </ThemeProvider>
    </LocaleProvider>,
  );
  await act(() => flushAsync());
}
