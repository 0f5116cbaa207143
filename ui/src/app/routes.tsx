import { AddMboxScreen } from "../screens/import/AddMboxScreen";
import { ConvertScreen } from "../screens/convert/ConvertScreen";
import { ExplorerScreen } from "../screens/explorer/ExplorerScreen";

// The wizard's steps by screen id; any other id shows the Import step.
export function ScreenFor({ id }: { id: string }) {
  switch (id) {
    case "explorer":
      return <ExplorerScreen />;
    case "convert":
      return <ConvertScreen />;
    default:
      return <AddMboxScreen />;
  }
}
